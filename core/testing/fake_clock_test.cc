#include "core/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace quillon::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

double SteadySeconds(const Clock& clock) {
  return Clock::Seconds(clock.SteadyNow().time_since_epoch()).count();
}

TEST(FakeClock, MovesOnlyWhenAdvancedOrWaitedOn) {
  FakeClock clock(1000);
  const double steady = SteadySeconds(clock);
  EXPECT_EQ(clock.WallSeconds(), 1000);
  EXPECT_EQ(SteadySeconds(clock), steady);
  clock.Advance(seconds(5));
  clock.SleepFor(milliseconds(250));
  StopEvent stop;
  EXPECT_FALSE(clock.WaitFor(stop, Clock::Seconds(2)));
  stop.Set();
  EXPECT_TRUE(clock.WaitFor(stop, Clock::Seconds(1)));
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 1008.25);
  EXPECT_DOUBLE_EQ(SteadySeconds(clock) - steady, 8.25);
  EXPECT_EQ(clock.Waits(), (std::vector<double>{0.25, 2, 1}));
}

TEST(FakeClock, SettingTheWallTimeLeavesTheSteadyTime) {
  FakeClock clock;
  const double steady = SteadySeconds(clock);
  clock.SetWallSeconds(5);
  EXPECT_EQ(clock.WallSeconds(), 5);
  EXPECT_EQ(SteadySeconds(clock), steady);
}

TEST(FakeClock, EveryReadingMovesOnByTheTick) {
  FakeClock clock(0);
  clock.SetTick(milliseconds(100));
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 0.1);
  EXPECT_DOUBLE_EQ(SteadySeconds(clock), 0.2);
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 0.3);
}

TEST(FakeClock, AWaitWithoutEndOrBeforeNowLeavesTheTime) {
  FakeClock clock(10);
  StopEvent stop;
  clock.WaitFor(stop, Clock::Seconds(HUGE_VAL));
  clock.SleepFor(Clock::Seconds(-3));
  clock.SleepFor(Clock::Seconds(NAN));
  EXPECT_EQ(clock.WallSeconds(), 10);
  EXPECT_EQ(clock.Waits().size(), 3u);
}

TEST(FakeClock, ThreadsShareItSafely) {
  FakeClock clock(0);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.SleepFor(milliseconds(1));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_NEAR(clock.WallSeconds(), 4.0, 1e-9);
  EXPECT_EQ(clock.Waits().size(), 4000u);
}

}  // namespace
}  // namespace quillon::test
