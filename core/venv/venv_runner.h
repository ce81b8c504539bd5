// The runner that starts the environment flows' children. The flows take
// it, and the clock (core/base/clock.h) that shares one time limit between
// two steps, as interfaces so the tests drive every branch with fakes.
//
// Safety contract: children are argument vectors, never shell lines; the
// real runner (child_run.h) gives each child its own process group and
// stdin from /dev/null, ends the group at the limit, always reaps, never
// waits on pipes a leftover grandchild holds, and may be called from
// several threads at once.
#ifndef QUILLON_CORE_VENV_VENV_RUNNER_H_
#define QUILLON_CORE_VENV_VENV_RUNNER_H_

#include "core/proc/subprocess.h"
#include "core/venv/child_run.h"

namespace quillon::venv {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Must be safe to call from several threads at once.
  virtual proc::ProcessOutcome Run(const proc::ProcessSpec& spec) = 0;
};

class SystemRunner : public ProcessRunner {
 public:
  proc::ProcessOutcome Run(const proc::ProcessSpec& spec) override { return RunChild(spec); }
};

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_VENV_RUNNER_H_
