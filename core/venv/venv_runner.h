// The two seams of the environment flows: the runner that starts children
// and the clock that shares one time limit between two steps. The flows
// take them as interfaces so the tests drive every branch with fakes.
//
// Safety contract: children are argument vectors, never shell lines; the
// real runner (child_run.h) gives each child its own process group and
// stdin from /dev/null, ends the group at the limit, always reaps, never
// waits on pipes a leftover grandchild holds, and may be called from
// several threads at once.
#ifndef QUILLON_CORE_VENV_VENV_RUNNER_H_
#define QUILLON_CORE_VENV_VENV_RUNNER_H_

#include <chrono>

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

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_VENV_RUNNER_H_
