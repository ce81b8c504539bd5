#include "core/base/clock.h"

#include <thread>

namespace quillon {
namespace {

// Past this a wait has no end: adding it to the steady clock's time would
// overflow its count of nanoseconds (about 292 years).
constexpr std::chrono::duration<double> kLongestBoundedWait{1e9};

}  // namespace

void StopEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool StopEvent::WaitFor(std::chrono::duration<double> duration) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!(duration.count() > 0)) return set_;  // NaN too
  if (duration > kLongestBoundedWait) {
    cv_.wait(lock, [this] { return set_; });
  } else {
    cv_.wait_for(lock, std::chrono::ceil<std::chrono::nanoseconds>(duration),
                 [this] { return set_; });
  }
  return set_;
}

double SystemClock::WallSeconds() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Clock::SteadyTime SystemClock::SteadyNow() const { return std::chrono::steady_clock::now(); }

void SystemClock::SleepFor(Seconds duration) const {
  if (!(duration.count() > 0)) return;
  if (duration > kLongestBoundedWait) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::ceil<std::chrono::nanoseconds>(duration));
}

bool SystemClock::WaitFor(StopEvent& stop, Seconds duration) const {
  return stop.WaitFor(duration);
}

const SystemClock& TheSystemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace quillon
