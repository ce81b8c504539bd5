#include "core/symbols/walk_limit.h"

#include <gtest/gtest.h>

#include "core/testing/fake_clock.h"

namespace quillon::symbols {
namespace {

TEST(WalkLimit, TimeThenCount) {
  test::FakeClock clock(1000.0);
  WalkLimit limit(clock, 1000.0, 5.0, 3);
  EXPECT_FALSE(limit.Reached(2));
  EXPECT_TRUE(limit.Reached(3));
  clock.Advance(Clock::Seconds(5.0));
  EXPECT_FALSE(limit.PastTime());  // 5 s is not past a limit of 5
  EXPECT_FALSE(limit.Reached(0));
  clock.Advance(Clock::Seconds(0.001));
  EXPECT_TRUE(limit.PastTime());
  EXPECT_TRUE(limit.Reached(0));
  EXPECT_FALSE(limit.interrupted());
}

// An interruption ends the walk at the next test that asks for it, and is
// asked at most once per poll interval however often the walk tests.
TEST(WalkLimit, AnInterruptionEndsTheWalkAndIsAskedSeldom) {
  test::FakeClock clock(1000.0);
  int asked = 0;
  bool pending = false;
  WalkLimit limit(clock, 1000.0, 1e9, 1e9, [&] {
    ++asked;
    return pending;
  });
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limit.Reached(0));
  EXPECT_EQ(asked, 1);
  clock.Advance(Clock::Seconds(WalkLimit::kInterruptPollSeconds));
  EXPECT_FALSE(limit.Reached(0));
  EXPECT_EQ(asked, 2);
  pending = true;
  EXPECT_FALSE(limit.Reached(0));  // not asked yet
  clock.Advance(Clock::Seconds(WalkLimit::kInterruptPollSeconds));
  EXPECT_TRUE(limit.Reached(0));
  EXPECT_TRUE(limit.interrupted());
  pending = false;  // told once is enough: the walk stays over
  clock.Advance(Clock::Seconds(1));
  EXPECT_TRUE(limit.Reached(0));
  EXPECT_TRUE(limit.Poll());
  EXPECT_EQ(asked, 3);
  // Polled on its own (while the walk waits for parses), the same rule.
  int polled = 0;
  WalkLimit waiting(clock, 1000.0, 1e9, 1e9, [&] { return ++polled == 2; });
  EXPECT_FALSE(waiting.Poll());
  EXPECT_FALSE(waiting.Poll());
  clock.Advance(Clock::Seconds(WalkLimit::kInterruptPollSeconds));
  EXPECT_TRUE(waiting.Poll());
  EXPECT_TRUE(waiting.Reached(0));
  EXPECT_EQ(polled, 2);
}

}  // namespace
}  // namespace quillon::symbols
