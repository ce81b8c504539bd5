// Test and fuzz support: a Clock that moves only when told to, when it is
// waited on (at once, by the time waited), or by `tick` at every reading.
// Wall and steady time move together; setting the wall time moves only it
// (as setting the system's clock would). Safe to share between threads.
#ifndef QUILLON_CORE_TESTING_FAKE_CLOCK_H_
#define QUILLON_CORE_TESTING_FAKE_CLOCK_H_

#include <mutex>
#include <vector>

#include "core/base/clock.h"

namespace quillon::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall_seconds = 1'000'000.0) : wall_(wall_seconds) {}

  double WallSeconds() const override;
  SteadyTime SteadyNow() const override;
  // Both record the wait and move the clock on by it; WaitFor answers
  // whether `stop` is set.
  void SleepFor(Seconds duration) const override;
  bool WaitFor(StopEvent& stop, Seconds duration) const override;

  void Advance(Seconds duration);
  void SetWallSeconds(double seconds);
  // Every later reading moves the clock on by `tick` first, so a loop that
  // looks at the time reaches its deadline without anyone advancing it.
  void SetTick(Seconds tick);
  // The seconds of every SleepFor and WaitFor, in order.
  std::vector<double> Waits() const;

 private:
  void MoveLocked(Seconds duration) const;

  mutable std::mutex mu_;
  mutable double wall_;
  mutable Seconds steady_{0};
  Seconds tick_{0};
  mutable std::vector<double> waits_;
};

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_FAKE_CLOCK_H_
