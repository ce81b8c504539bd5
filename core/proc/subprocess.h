// Running one child process to completion under a time limit.
//
// The child gets an argument vector (no shell), its own session and process
// group, stdin from /dev/null, separate close-on-exec pipes for stdout and
// stderr, default signal dispositions and no other descriptor of ours. Both
// pipes are read together so a child that fills one cannot stall, and each
// stream is kept only up to its byte budget (capture.h): the rest is read
// and dropped, or ends the run, and the outcome says the stream was cut. At
// the limit the whole process group is asked to end (SIGTERM, so a child
// such as git can remove its lock files) and killed (SIGKILL) when anything
// of it is left after a short grace; the child is always reaped. The call
// returns at the limit plus at most the grace, even when grandchildren hold
// the pipes.
#ifndef QUILLON_CORE_PROC_SUBPROCESS_H_
#define QUILLON_CORE_PROC_SUBPROCESS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proc/capture.h"
#include "core/proc/fifo_waits.h"

namespace quillon::proc {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string cwd;                // empty: the caller's current folder
  // The complete environment as "NAME=value" entries; when empty the
  // caller's environment is used.
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{60000};
  // Between SIGTERM and SIGKILL at the limit.
  std::chrono::milliseconds kill_grace{2000};
  // What is kept of each stream.
  OutputBudget out_budget = kDefaultOutput;
  OutputBudget err_budget = kDefaultOutput;
  // When set, standard output goes to this as it arrives, a piece at a
  // time, and none of it is kept (`out_budget` is not used): a reader that
  // keeps only what it needs of output of any length. Answering false ends
  // the run at once (the output is of no use).
  OutputSink out_sink;
  // When set: once the child itself has exited, output that something it
  // left in its group still writes is read for at most this long; then that
  // group is ended and the child's own result returned. Unset: the pipes are
  // read until they close or the time limit passes.
  std::optional<std::chrono::milliseconds> leftover_grace;
  // Standard output and error reach us through sockets instead of pipes:
  // a child reading a repository that names /proc/self/fd/1 or 2 (a link
  // in its git folder) cannot open its own output again and wait on it.
  bool output_through_sockets = false;
  // When set: while the child runs, asked `fifo_look_first` after the start
  // and every `fifo_look_every` after whether it, or a process it started,
  // waits to open a FIFO. Yes ends the run at once, as the limit would (the
  // group asked to end, then killed; the child reaped), reported as
  // kWaitedOnFifo with no output. A run that ends sooner is never looked at.
  FifoLook* fifo_look = nullptr;
  std::chrono::milliseconds fifo_look_first{150};
  std::chrono::milliseconds fifo_look_every{150};
  // SpawnRequest::data_limit for the child: 0, none.
  unsigned long long data_limit = 0;
  // How many looks in a row must answer yes before the run is ended: a
  // program that waits a moment for a partner it starts itself (a trusted
  // driver's own FIFO) is not taken for one that waits for ever.
  int fifo_looks_to_end = 1;
};

struct ProcessOutcome {
  enum class Kind {
    kExited,        // ran to the end; `code` is its status, or minus the signal
    kTimedOut,      // killed at the limit; output dropped
    kSpawnFailed,   // never started; `error` says why, `spawn_errno` holds errno
    kWaitedOnFifo,  // ended once `fifo_look` found it waiting to open a FIFO; output dropped
  };
  Kind kind = Kind::kSpawnFailed;
  int code = -1;
  std::string out;  // raw bytes, as much as the budget keeps
  std::string err;  // raw bytes, as much as the budget keeps
  // The stream delivered more than its budget (and for Past::kEnd the run
  // was ended there: `code` then says how the ending went).
  bool out_cut = false;
  bool err_cut = false;
  std::string error;
  int spawn_errno = 0;
};

// The `error` of a run refused because the server is ending (spawn_errno
// ECANCELED).
inline constexpr char kShuttingDownText[] = "the server is shutting down: no new child process";

ProcessOutcome RunProcess(const ProcessSpec& spec);

// The machine's physical memory (MemTotal of `meminfo`, the text of
// /proc/meminfo) in bytes; nullopt when it does not say.
std::optional<unsigned long long> MemTotalBytes(std::string_view meminfo);

// This machine's physical memory, from /proc/meminfo; nullopt when unknown.
std::optional<unsigned long long> PhysicalMemoryBytes();

// The data limit a child asked to run under `wanted` (SpawnRequest::
// data_limit, not 0) gets: `wanted`, or the (soft) limit this process runs
// under when that is lower. What a message naming the child's limit says.
unsigned long long ChildDataLimit(unsigned long long wanted);

// A copy of this process's environment with `overrides` ("NAME=value")
// replacing or adding entries. Take it while no other thread changes the
// environment (in the bindings: while holding the GIL).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_SUBPROCESS_H_
