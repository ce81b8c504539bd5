#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

namespace quillon {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// How long `body` took, in real time.
template <class Body>
steady_clock::duration Timed(Body&& body) {
  const auto start = steady_clock::now();
  body();
  return steady_clock::now() - start;
}

TEST(StopEvent, WaitsUntilSetOrTheTimePassed) {
  StopEvent stop;
  EXPECT_FALSE(stop.IsSet());
  EXPECT_GE(Timed([&] { EXPECT_FALSE(stop.WaitFor(milliseconds(30))); }), milliseconds(30));
  stop.Set();
  EXPECT_TRUE(stop.IsSet());
  EXPECT_LT(Timed([&] { EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1))); }), milliseconds(500));
}

TEST(StopEvent, AWaitWithoutEndLastsUntilSet) {
  for (const double seconds : {HUGE_VAL, 1e300, 2e9}) {
    StopEvent stop;
    // Timed from before the setter starts its sleep: timing only the wait
    // could measure a hair under the sleep when the setter began first.
    const auto start = steady_clock::now();
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(50));
      stop.Set();
    });
    const bool set = stop.WaitFor(duration<double>(seconds));
    EXPECT_GE(steady_clock::now() - start, milliseconds(50)) << seconds;
    EXPECT_TRUE(set) << seconds;
    setter.join();
  }
}

TEST(StopEvent, NothingPositiveIsNoWait) {
  for (const double seconds : {0.0, -1.0, -HUGE_VAL, kNaN}) {
    StopEvent stop;
    EXPECT_LT(Timed([&] { EXPECT_FALSE(stop.WaitFor(duration<double>(seconds))); }),
              milliseconds(500))
        << seconds;
  }
}

TEST(SystemClock, ReadsTheSystemsClocksAndWaitsForReal) {
  const SystemClock& clock = TheSystemClock();
  EXPECT_NEAR(clock.WallSeconds(), static_cast<double>(std::time(nullptr)), 2.0);
  const Clock::SteadyTime before = clock.SteadyNow();
  EXPECT_GE(Timed([&] { clock.SleepFor(milliseconds(20)); }), milliseconds(20));
  EXPECT_GE(clock.SteadyNow() - before, milliseconds(20));
  for (const double seconds : {0.0, -1.0, kNaN}) {
    EXPECT_LT(Timed([&] { clock.SleepFor(Clock::Seconds(seconds)); }), milliseconds(500))
        << seconds;
  }
  StopEvent stop;
  stop.Set();
  EXPECT_TRUE(clock.WaitFor(stop, Clock::Seconds(HUGE_VAL)));
}

TEST(TimerRule, AFiniteNumberOfSecondsUpToADay) {
  struct Case {
    double seconds;
    bool usable;
  };
  const Case cases[] = {
      {0, true},        {0.05, true},      {120, true},        {86400, true},
      {86400.5, false}, {1e9, false},      {-0.001, false},    {-1, false},
      {kNaN, false},    {HUGE_VAL, false}, {-HUGE_VAL, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUsableTimer(c.seconds), c.usable) << c.seconds;
}

}  // namespace
}  // namespace quillon
