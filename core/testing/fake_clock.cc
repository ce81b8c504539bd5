#include "core/testing/fake_clock.h"

#include <cmath>

namespace quillon::test {

void FakeClock::MoveLocked(Seconds duration) const {
  // A wait without end (or a negative one) leaves the time as it is.
  if (!(duration.count() > 0) || !std::isfinite(duration.count())) return;
  wall_ += duration.count();
  steady_ += duration;
}

double FakeClock::WallSeconds() const {
  std::lock_guard<std::mutex> lock(mu_);
  MoveLocked(tick_);
  return wall_;
}

Clock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  MoveLocked(tick_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(steady_));
}

void FakeClock::SleepFor(Seconds duration) const {
  std::lock_guard<std::mutex> lock(mu_);
  waits_.push_back(duration.count());
  MoveLocked(duration);
}

bool FakeClock::WaitFor(StopEvent& stop, Seconds duration) const {
  SleepFor(duration);
  return stop.IsSet();
}

void FakeClock::Advance(Seconds duration) {
  std::lock_guard<std::mutex> lock(mu_);
  MoveLocked(duration);
}

void FakeClock::SetWallSeconds(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = seconds;
}

void FakeClock::SetTick(Seconds tick) {
  std::lock_guard<std::mutex> lock(mu_);
  tick_ = tick;
}

std::vector<double> FakeClock::Waits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

}  // namespace quillon::test
