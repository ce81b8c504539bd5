// Time as the flows read it, and waiting. Flows take a Clock so that tests
// and fuzz targets decide what time it is instead of sleeping (the fake is
// core/testing/fake_clock.h).
//
// Two times, for two needs: wall time (seconds since the Unix epoch) for
// what people see and for windows counted against stamps that were taken
// on the wall clock; steady time for deadlines and time-outs, which must
// not stretch or shrink when someone sets the system's clock. Waiting goes
// through the clock too, so a fake clock moves on instead of sleeping.
//
// Safety contract: every member may be called from several threads at
// once; no wait blocks for longer than asked, and no duration (negative,
// NaN, infinite) makes one undefined: nothing positive is no wait, and an
// unbounded one lasts until `stop` is set (or for ever, for SleepFor).
#ifndef QUILLON_CORE_BASE_CLOCK_H_
#define QUILLON_CORE_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillon {

// A flag that one thread sets and others wait on with a time limit.
class StopEvent {
 public:
  void Set();
  bool IsSet() const;
  // Waits until set or `duration` passed; true when set.
  bool WaitFor(std::chrono::duration<double> duration);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Clock {
 public:
  using Seconds = std::chrono::duration<double>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Seconds since the Unix epoch; jumps when the system's clock is set.
  virtual double WallSeconds() const = 0;
  // Only moves forward, at the pace of real time.
  virtual SteadyTime SteadyNow() const = 0;
  // Waits `duration`.
  virtual void SleepFor(Seconds duration) const = 0;
  // Waits `duration` or until `stop` is set; true when it is set.
  virtual bool WaitFor(StopEvent& stop, Seconds duration) const = 0;
};

// The system's clocks and real waiting. A binding may derive from it to
// read the wall time elsewhere (a host-replaceable `time` module).
class SystemClock : public Clock {
 public:
  double WallSeconds() const override;
  SteadyTime SteadyNow() const override;
  void SleepFor(Seconds duration) const override;
  bool WaitFor(StopEvent& stop, Seconds duration) const override;
};

// One system clock for the whole process (it holds no state).
const SystemClock& TheSystemClock();

// The one rule for a timer that a host or a test may set (a wait, a
// time-out, a window): a finite number of seconds from 0 to a day. More is
// taken as a mistake (milliseconds written as seconds, say), not as
// "never"; a negative number or NaN means nothing.
inline constexpr double kLongestTimerSeconds = 24 * 60 * 60;
inline bool IsUsableTimer(double seconds) {
  return seconds >= 0 && seconds <= kLongestTimerSeconds;
}

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_CLOCK_H_
