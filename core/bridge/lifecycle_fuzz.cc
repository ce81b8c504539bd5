// Fuzz target for the bridge's lifecycle decisions: any sequence of hand-
// offs, loops made, starts, stops and connection looks (one operation per
// input byte, its low bits choosing the arguments). Checks: no crash; a
// retired loop takes no work until a new one is made; only one start leads
// at a time; every wait is positive and never longer than the longest
// timer; a retry is never reported due in the past.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bridge/lifecycle.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillon::bridge::HandOff;
  using quillon::bridge::StartRole;
  using quillon::bridge::WatchStep;
  if (size > 4096) return 0;
  quillon::bridge::Lifecycle life;
  const quillon::bridge::WatchTimers timers{0.5, 0.25, 8};
  std::vector<std::uint64_t> handed;
  bool retired = false;
  bool leading = false;
  double now = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t op = data[i] >> 4;
    const uint8_t arg = data[i] & 15;
    now += arg * 0.125;
    switch (op) {
      case 0:
      case 1: {
        std::uint64_t gen = 0;
        const HandOff where = life.Hand(arg & 1, arg & 2, arg & 4, &gen);
        if (retired) Check(where != HandOff::kCurrentLoop);
        if (where == HandOff::kCurrentLoop) handed.push_back(gen);
        break;
      }
      case 2:
        life.LoopMade();
        retired = false;
        break;
      case 3:
        if (!handed.empty()) {
          life.Finished(handed[arg % handed.size()]);
          handed.erase(handed.begin() + static_cast<std::ptrdiff_t>(arg % handed.size()));
        }
        break;
      case 4:
        if (!handed.empty()) {
          const std::uint64_t gen = handed[arg % handed.size()];
          handed.erase(handed.begin() + static_cast<std::ptrdiff_t>(arg % handed.size()));
          if (life.StartEnded(gen, arg & 1)) retired = true;
        }
        break;
      case 5: {
        const StartRole role = life.BeginStart(arg & 1);
        if (role == StartRole::kLead) {
          Check(!leading);
          leading = true;
        }
        if (role == StartRole::kJoin) Check(leading);
        break;
      }
      case 6:
        if (leading) life.EndStart();
        leading = false;
        break;
      case 7:
        Check(life.BeginStop(arg & 1) == static_cast<bool>(arg & 1));
        Check(!life.Retrying(now).has_value());
        break;
      case 8:
        life.StartWatching();
        break;
      case 9:
      case 10: {
        const WatchStep step = life.Watch(arg & 1, arg & 2, now, timers);
        if (step.kind == WatchStep::Kind::kWait) Check(step.wait_sec > 0 && step.wait_sec <= 8);
        break;
      }
      case 11:
        life.ReconnectFailed("x", now, timers);
        break;
      case 12:
        life.Reconnected();
        break;
      default: {
        const auto retry = life.Retrying(now);
        if (retry)
          Check(retry->retry_in_sec >= 0 && retry->retry_in_sec <= 8 &&
                retry->failed_attempts >= 0);
        Check(quillon::bridge::RetryDelay(timers, arg) <=
              quillon::bridge::RetryDelay(timers, arg + 1));
        break;
      }
    }
  }
  return 0;
}
