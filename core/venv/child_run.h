// Running one tool of the environment routes: the core's child run
// (argument vector, own session and process group, stdin from /dev/null,
// close-on-exec pipes, default signals, each output stream kept within the
// budget its ProcessSpec names) with the graces the environment tools need.
// A tool that exits while something it started in the background still
// holds its output pipes (a build server, a file watcher) does not keep the
// request waiting for the whole time limit: after a short grace the
// leftovers of its group are ended and the tool's own result is returned.
// And a time-out ends the group with TERM, then KILL after a short grace.
//
// Safety contract: never blocks past the time limit plus the two short
// graces; the child is always reaped; only the child's own process group is
// signalled (its id cannot be reused while any member lives).
#ifndef QUILLON_CORE_VENV_CHILD_RUN_H_
#define QUILLON_CORE_VENV_CHILD_RUN_H_

#include <chrono>

#include "core/proc/subprocess.h"

namespace quillon::venv {

struct ChildGraces {
  // How long output may still arrive after the tool itself exited.
  std::chrono::milliseconds after_exit{300};
  // How long a timed-out group has between TERM and KILL.
  std::chrono::milliseconds term_to_kill{500};
};

proc::ProcessOutcome RunChild(const proc::ProcessSpec& spec, ChildGraces graces = {});

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_CHILD_RUN_H_
