#include "core/bridge/lifecycle.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon::bridge {
namespace {

using Kind = WatchStep::Kind;

TEST(RetryDelayTest, DoublesFromTheFirstWaitAndStopsAtTheCap) {
  const WatchTimers timers{5, 2, 30};
  const double want[] = {2, 4, 8, 16, 30, 30, 30};
  for (int failed = 0; failed < 7; ++failed)
    EXPECT_DOUBLE_EQ(RetryDelay(timers, failed), want[failed]) << failed;
  EXPECT_DOUBLE_EQ(RetryDelay(timers, 1 << 30), 30);  // no overflow for a long outage
}

TEST(RetryDelayTest, OddTimersStillGiveAPositiveBoundedWait) {
  struct Case {
    WatchTimers timers;
    double want;
  } cases[] = {
      {{5, 0, 30}, 0.001},   // no first wait: the shortest one
      {{5, -1, 30}, 0.001},  //
      {{5, 4, 1}, 1},        // a cap below the first wait wins
      {{5, 4, 0}, 4},        // no cap: the first wait
      {{5, std::numeric_limits<double>::infinity(), 9}, 0.001},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(RetryDelay(c.timers, 0), c.want);
}

TEST(LifecycleLoopTest, WhereWorkGoes) {
  struct Case {
    bool exists, running, is_start;
    HandOff want;
  } cases[] = {
      {false, false, false, HandOff::kNoLoop},     {false, false, true, HandOff::kNewLoop},
      {true, false, false, HandOff::kLoopStopped}, {true, false, true, HandOff::kNewLoop},
      {true, true, false, HandOff::kCurrentLoop},  {true, true, true, HandOff::kCurrentLoop},
  };
  for (const Case& c : cases) {
    Lifecycle life;
    std::uint64_t generation = 99;
    EXPECT_EQ(life.Hand(c.exists, c.running, c.is_start, &generation), c.want)
        << c.exists << c.running << c.is_start;
  }
}

TEST(LifecycleLoopTest, AFailedStartRetiresTheLoopMadeForIt) {
  Lifecycle life;
  std::uint64_t gen = 0;
  ASSERT_EQ(life.Hand(false, false, true, &gen), HandOff::kNewLoop);
  life.LoopMade();
  ASSERT_EQ(life.Hand(true, true, true, &gen), HandOff::kCurrentLoop);
  EXPECT_TRUE(life.StartEnded(gen, false));
  // Retired: nothing more goes there, a start makes a new loop.
  std::uint64_t other = 0;
  EXPECT_EQ(life.Hand(true, true, false, &other), HandOff::kLoopStopped);
  EXPECT_EQ(life.Hand(true, true, true, &other), HandOff::kNewLoop);
  EXPECT_FALSE(life.StartEnded(gen, false));  // told once
}

TEST(LifecycleLoopTest, PendingWorkKeepsTheLoopAlive) {
  Lifecycle life;
  std::uint64_t start = 0, op = 0, joiner = 0;
  life.LoopMade();
  ASSERT_EQ(life.Hand(true, true, true, &start), HandOff::kCurrentLoop);
  ASSERT_EQ(life.Hand(true, true, false, &op), HandOff::kCurrentLoop);
  ASSERT_EQ(life.Hand(true, true, true, &joiner), HandOff::kCurrentLoop);
  EXPECT_FALSE(life.StartEnded(start, false));  // an operation and a second start still wait
  life.Finished(op);
  EXPECT_TRUE(life.StartEnded(joiner, false));  // the last one out stops it
}

TEST(LifecycleLoopTest, ALoopThatServedIsNeverRetiredByALaterFailure) {
  Lifecycle life;
  std::uint64_t gen = 0;
  life.LoopMade();
  life.Hand(true, true, true, &gen);
  EXPECT_FALSE(life.StartEnded(gen, true));
  life.Hand(true, true, true, &gen);
  EXPECT_FALSE(life.StartEnded(gen, false));  // stopped service, live loop: start again there
  EXPECT_EQ(life.Hand(true, true, false, &gen), HandOff::kCurrentLoop);
}

TEST(LifecycleLoopTest, WorkOfAnOldLoopDoesNotCountOnTheNewOne) {
  Lifecycle life;
  std::uint64_t old_gen = 0, gen = 0;
  life.LoopMade();
  life.Hand(true, true, false, &old_gen);
  life.LoopMade();
  life.Hand(true, true, true, &gen);
  life.Finished(old_gen);
  life.Finished(old_gen);
  EXPECT_NE(old_gen, gen);
  EXPECT_TRUE(life.StartEnded(gen, false));
}

TEST(LifecycleStartTest, OneStartAtATime) {
  Lifecycle life;
  EXPECT_EQ(life.BeginStart(true), StartRole::kAlreadyRunning);
  EXPECT_EQ(life.BeginStart(false), StartRole::kLead);
  EXPECT_EQ(life.BeginStart(false), StartRole::kJoin);
  EXPECT_EQ(life.BeginStart(false), StartRole::kJoin);
  life.EndStart();
  EXPECT_EQ(life.BeginStart(false), StartRole::kLead);
}

TEST(LifecycleStopTest, StopAnswersFromRunningAndAlwaysEndsTheWatch) {
  Lifecycle life;
  const WatchTimers timers{5, 2, 30};
  life.StartWatching();
  life.Watch(true, false, 0, timers);
  ASSERT_TRUE(life.Retrying(0).has_value());
  EXPECT_TRUE(life.BeginStop(true));
  EXPECT_FALSE(life.Retrying(0).has_value());
  EXPECT_EQ(life.Watch(true, false, 10, timers).kind, Kind::kEnd);
  EXPECT_FALSE(life.BeginStop(false));
}

// One run of the watch on a fake clock: each row is a look at the
// connection (or an attempt's outcome) and what the watch answers.
TEST(LifecycleWatchTest, ADroppedConnectionIsRetriedWithGrowingBoundedWaits) {
  Lifecycle life;
  const WatchTimers timers{5, 2, 10};
  life.StartWatching();
  struct Row {
    double now;
    bool connected;
    Kind want;
    double wait;
    bool attempt_fails;
  } rows[] = {
      {0, true, Kind::kWait, 5, false},        // healthy: look again later
      {5, false, Kind::kWait, 2, false},       // dropped: the client gets 2 s first
      {6, false, Kind::kWait, 1, false},       // still waiting for that
      {7, false, Kind::kReconnect, 0, true},   // attempt 1 fails: 4 s
      {7, false, Kind::kWait, 4, false},       //
      {11, false, Kind::kReconnect, 0, true},  // attempt 2 fails: 8 s
      {11, false, Kind::kWait, 8, false},      //
      {19, false, Kind::kReconnect, 0, true},  // attempt 3 fails: capped at 10 s
      {19, false, Kind::kWait, 10, false},     //
      {29, false, Kind::kReconnect, 0, true},  // and stays at 10 s
      {29, false, Kind::kWait, 10, false},     //
      {35, true, Kind::kWait, 5, false},       // back by itself: healthy again
      {40, false, Kind::kWait, 2, false},      // a new drop starts from 2 s
  };
  for (const Row& row : rows) {
    const WatchStep step = life.Watch(true, row.connected, row.now, timers);
    EXPECT_EQ(step.kind, row.want) << "at " << row.now;
    EXPECT_DOUBLE_EQ(step.wait_sec, row.wait) << "at " << row.now;
    if (step.kind == Kind::kReconnect && row.attempt_fails)
      life.ReconnectFailed("refused", row.now, timers);
  }
}

TEST(LifecycleWatchTest, StatusWhileRetrying) {
  Lifecycle life;
  const WatchTimers timers{5, 2, 10};
  EXPECT_FALSE(life.Retrying(0).has_value());
  life.StartWatching();
  EXPECT_FALSE(life.Retrying(0).has_value());
  life.Watch(true, false, 100, timers);
  std::optional<RetryState> state = life.Retrying(100.5);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->failed_attempts, 0);
  EXPECT_DOUBLE_EQ(state->retry_in_sec, 1.5);
  EXPECT_EQ(state->last_error, "");
  ASSERT_EQ(life.Watch(true, false, 102, timers).kind, Kind::kReconnect);
  life.ReconnectFailed("network unreachable", 102, timers);
  state = life.Retrying(200);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->failed_attempts, 1);
  EXPECT_DOUBLE_EQ(state->retry_in_sec, 0);  // overdue reads as now
  EXPECT_EQ(state->last_error, "network unreachable");
  life.Reconnected();
  EXPECT_FALSE(life.Retrying(200).has_value());
}

TEST(LifecycleWatchTest, EndsWhenTheServiceNoLongerRuns) {
  Lifecycle life;
  const WatchTimers timers;
  EXPECT_EQ(life.Watch(true, true, 0, timers).kind, Kind::kEnd);  // never started watching
  life.StartWatching();
  EXPECT_EQ(life.Watch(false, false, 0, timers).kind, Kind::kEnd);
  EXPECT_EQ(life.Watch(true, false, 1, timers).kind, Kind::kEnd);  // until the next start
  life.ReconnectFailed("late", 1, timers);  // an attempt that outlived a stop
  EXPECT_FALSE(life.Retrying(1).has_value());
}

}  // namespace
}  // namespace quillon::bridge
