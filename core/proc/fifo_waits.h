// Whether a child of ours, or a process below it, waits in the kernel to
// open a FIFO (a named pipe): open() of a FIFO for reading blocks until a
// writer opens it too (and for writing until a reader does), for ever when
// none comes. Such a thread sleeps in the kernel's FIFO open
// (fs/pipe.c's wait_for_partner), which /proc/<pid>/task/<tid>/wchan names;
// a thread reading or writing a pipe (a child's output) sleeps in
// pipe_read or pipe_write instead, and one opening a regular file or a
// folder never sleeps there.
//
// Safety contract: only /proc is read (a process's children lists and
// stat through WalkTreeWhile, its threads' wchan files, and of a process
// asleep reading a pipe its descriptors' targets and fdinfo), within the budgets
// below; nothing is signalled, traced or opened beyond /proc. The tree's
// root is a child of ours not yet reaped (so its number is its own); a
// process below it is looked at once WalkTreeWhile proved it the child of
// one proven before. Whatever cannot be read (another kernel names the
// function otherwise, /proc is mounted hidepid or not at all) reads as "not
// waiting": the caller then behaves as it would without the look.
#ifndef QUILLON_CORE_PROC_FIFO_WAITS_H_
#define QUILLON_CORE_PROC_FIFO_WAITS_H_

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace quillon::proc {

// The most processes of one tree a look reads the threads of (the process
// that waits is the deepest one, which the walk meets first).
inline constexpr std::size_t kFifoLookProcesses = 64;
// The most wchan files one look reads, every process together.
inline constexpr std::size_t kFifoLookThreads = 256;
// The most descriptors one look reads the targets of (only of a process
// with a thread asleep reading a pipe), every process together.
inline constexpr std::size_t kFifoLookDescriptors = 256;

// True for the text of a wchan file whose thread sleeps in the kernel's
// FIFO open waiting for the other end: "wait_for_partner". A kernel that
// inlined that function names "fifo_open" instead, which is not taken: a
// thread waiting there for the pipe's lock (held for a moment by whoever
// reads or writes it) reads the same, and a legitimate open must never
// end a run. Such a kernel gets no look at all (the caller's time limit).
bool WaitsForFifoPartner(std::string_view wchan);

// True for a thread asleep reading a pipe ("pipe_read", or
// "anon_pipe_read" on newer kernels): taken as a wait only when the pipe is
// the process's own standard output or error, opened again for reading.
bool SleepsReadingAPipe(std::string_view wchan);

// Asked while a child runs: does it, or a process it started, wait to open
// a FIFO?
class FifoLook {
 public:
  virtual ~FifoLook() = default;
  // `root` is a child of ours not yet reaped. False when nothing waits, or
  // when it cannot be told.
  virtual bool WaitsToOpenFifo(pid_t root) = 0;
  // The same, naming the process that waits (its number and start time;
  // both 0 when the look cannot tell): a wait is held against a run only
  // while it is the same process's.
  struct Waiter {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool operator==(const Waiter& other) const { return pid == other.pid && start == other.start; }
  };
  virtual bool WhoWaitsToOpenFifo(pid_t root, Waiter* who) {
    *who = Waiter();
    return WaitsToOpenFifo(root);
  }
};

// The look through /proc (WaitsForFifoPartner on each thread's wchan).
FifoLook& ProcFifoLook();

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_FIFO_WAITS_H_
