// Starting a Run program under its keeper (program_tree.h) and ending it:
// the server side of the keeper.
//
// Safety contract: the keeper runs from the image the caller gives (a
// sealed in-memory file), in a session of its own, with the parent-death
// signal of the spawner thread; it is left out of the registry of child
// groups (it ends its program itself when the server dies, and a group
// signal must not end it first). A root (a keeper, or the program's first
// process where no keeper could be had) is reaped only through
// ProgramRoots, under the lock every walk of its tree takes, so its number
// is its own during the walk.
#ifndef QUILLON_CORE_PROC_PROGRAM_ROOTS_H_
#define QUILLON_CORE_PROC_PROGRAM_ROOTS_H_

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/proc/program_tree.h"
#include "core/proc/spawn.h"

namespace quillon::proc {

struct ProgramRequest {
  const std::vector<std::string>* argv = nullptr;  // argv[0] an absolute path
  std::string cwd;                                 // empty: ours
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<int> keep_ignored;
  // The keeper program, an executable open file (-1: start without one).
  int keeper_image = -1;
};

struct ProgramStart {
  pid_t pid = -1;   // the program's first process
  pid_t root = -1;  // its keeper, or `pid` itself without one
  bool kept = false;
  // The keeper's reports after the start ("exit <code>" once the first
  // process ended, then the end of the file once the keeper ended); the
  // caller's to close.
  int reports = -1;
  int error = 0;
  bool setup_failed = false;
};

class ProgramRoots {
 public:
  static ProgramRoots& Process();

  // Starts the program under a keeper (without one when none can run
  // here) and registers its root.
  ProgramStart Start(const ProgramRequest& request);

  // Reaps root `root` (a keeper, or a first process) without blocking; its
  // status to *status. False when it has not ended or is not ours.
  bool TryReap(pid_t root, int* status);

  // Signals what the trees of `roots` hold as SignalTree does.
  WalkCount Signal(const std::vector<pid_t>& roots, int sig, bool again, SeenProcesses* seen);

  // Ends every process of the programs of `roots` (EndTrees).
  void End(const std::vector<pid_t>& roots, std::chrono::milliseconds grace,
           std::chrono::milliseconds look, std::chrono::milliseconds kill_wait);

 private:
  std::mutex mu_;
  std::set<pid_t> keepers_;
  std::set<pid_t> leaders_;
  bool keeper_fails_ = false;  // the image does not run here: programs start without it
};

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_PROGRAM_ROOTS_H_
