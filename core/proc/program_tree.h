// A Run program's processes, known by a relation the kernel keeps: each
// program runs under a keeper of its own, a small process that is a child
// subreaper (PR_SET_CHILD_SUBREAPER). Every process the program starts,
// whatever session or group it moves to and whoever of the program forks
// it, stays a descendant of the keeper: an orphan is handed to the keeper,
// not to init, and the keeper reaps it. So the program's processes are the
// keeper's descendants, found through the children lists of /proc
// (/proc/<pid>/task/<tid>/children), never by a scan of every process.
//
// Safety contract: a process is signalled only through a process
// descriptor (pidfd) once it is proven a child of a process that was
// proven the program's and that was alive after the proof was read (a
// number is nobody else's while its process lives, or while a zombie
// nobody reaped). The keeper's own number is pinned by its registration:
// it is our child, reaped only through ProgramRoots under the lock the
// walks take. A proven process whose descriptor a walk did not keep is
// signalled through one taken again, once the start time read after it
// is the one proven and it still runs. Without pidfds (kernels before
// 5.3) a process is signalled by number right after its start time was
// read again. Only
// libc and the standard library are used here: the keeper program is built
// from this file alone.
#ifndef QUILLON_CORE_PROC_PROGRAM_TREE_H_
#define QUILLON_CORE_PROC_PROGRAM_TREE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <utility>

namespace quillon::proc {

// Whether the process a walk met (its `pidfd`, or when that is -1 its
// number and `start` time) is still that same live process: a number read
// after its end may be another process's.
bool StillTheWalked(pid_t pid, int pidfd, unsigned long long start);

// The signal the kernel sends a keeper when the server dies (its
// parent-death signal): the keeper then kills every process of its
// program and ends. A signal nobody sends by habit, so a program's
// `kill $PPID` does not end it.
int KeeperDeathSignal();

// The keeper program: argv[1..] is the program to run (an absolute path
// first). Reports on descriptor 3, one line each: "pid <n>" once the
// program's first process started (or "fail <errno>" when it could not
// start), "exit <code>" when that process ended (its exit status, or minus
// the signal that ended it). Ends once the program's first process has
// ended and nothing of the program is left; on its death signal it kills
// all of the program first. Returns the keeper's exit status.
int KeeperMain(int argc, char** argv);

// How many processes of program trees a walk held and how many it had not
// seen in an earlier walk of the same stop.
struct WalkCount {
  size_t found = 0;
  size_t fresh = 0;
};

// The deepest a walk follows a chain of processes each the child of the
// one before while holding a descriptor for each; deeper ones are reached
// by a later walk, once those above them ended and handed them to the
// keeper.
inline constexpr size_t kWalkDepth = 256;

// Walks the live descendants of `root` (which the caller pins), and `root`
// too when `with_root`, calling `visit(pid, pidfd or -1, start time)` for
// each one proven (see the contract), each after its own descendants. How
// many were visited.
size_t WalkTree(pid_t root, bool with_root,
                const std::function<void(pid_t, int, unsigned long long)>& visit);

// The same, stopping once `visit` answers false: a look that needs only
// the first process of some kind, or no more than a budget of them.
size_t WalkTreeWhile(pid_t root, bool with_root,
                     const std::function<bool(pid_t, int, unsigned long long)>& visit);

// A process by number and start time: what a stop has already seen.
using SeenProcesses = std::set<std::pair<pid_t, unsigned long long>>;

// The most processes a signalling walk holds descriptors for, besides the
// walk's own, until it signals them; the rest it holds by number and start
// time, and signals through a descriptor taken again once the start time
// read after it still matches.
inline constexpr size_t kSignalBatch = 256;

// Signals `sig` to each process of the tree of `root` (see WalkTree) not
// in `seen` yet, or to every one when `again`, and adds them to `seen`:
// once the walk proved them all, each parent before its children.
WalkCount SignalTree(pid_t root, bool with_root, int sig, bool again, SeenProcesses* seen);

// One walk over every tree a stop ends, signalling as SignalTree does.
using TreePass = std::function<WalkCount(int sig, bool again, SeenProcesses* seen)>;

// Ends every process `pass` reaches: SIGTERM, up to `grace` for them to
// end (looking again every `look`, so processes started meanwhile are
// asked too), then each one frozen (SIGSTOP) until a walk finds nothing
// new, then killed (KillTrees, for at most ten times `kill_wait`).
void EndTrees(const TreePass& pass, std::chrono::milliseconds grace, std::chrono::milliseconds look,
              std::chrono::milliseconds kill_wait);

// Kills (SIGKILL) every process `pass` reaches, walk after walk, until
// none is left. It gives up once `kill_wait` passed with no walk finding a
// process it had not found before or fewer than the walk before (what is
// left then is a process we may not signal), and at the latest after
// `most`. A walk that finds new ones (a chain deeper than kWalkDepth is
// reached a part at a time, as those above it end) or sees some ended
// starts the wait again.
void KillTrees(const TreePass& pass, SeenProcesses* seen, std::chrono::milliseconds kill_wait,
               std::chrono::milliseconds most);

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_PROGRAM_TREE_H_
