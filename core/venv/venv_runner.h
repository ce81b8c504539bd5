// The two seams of the environment flows: the runner that starts children
// and the clock that shares one time limit between two steps. The flows
// take them as interfaces so the tests drive every branch with fakes.
//
// Safety contract: children are argument vectors, never shell lines; the
// real runner uses the core's child runner (own process group, stdin from
// /dev/null, the group killed at the limit, always reaped), and may be
// called from several threads at once.
#ifndef QUILLON_CORE_VENV_VENV_RUNNER_H_
#define QUILLON_CORE_VENV_VENV_RUNNER_H_

#include <chrono>

#include "core/proc/subprocess.h"

namespace quillon::venv {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Must be safe to call from several threads at once.
  virtual ProcessOutcome Run(const ProcessSpec& spec) = 0;
};

class SystemRunner : public ProcessRunner {
 public:
  ProcessOutcome Run(const ProcessSpec& spec) override { return RunProcess(spec); }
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
