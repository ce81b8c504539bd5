#include "core/bridge/lifecycle.h"

#include <gtest/gtest.h>

namespace quillon::bridge {
namespace {

TEST(LifecycleTest, BackgroundStartDecisions) {
  struct Case {
    bool running;
    LoopPhase phase;
    BackgroundStep want;
  } cases[] = {
      {false, LoopPhase::kNone, BackgroundStep::kStartNewThread},
      {false, LoopPhase::kEnded, BackgroundStep::kStartNewThread},
      {false, LoopPhase::kStarting, BackgroundStep::kAnswerStillStarting},
      {false, LoopPhase::kServing, BackgroundStep::kStartOnLiveLoop},
      {true, LoopPhase::kServing, BackgroundStep::kAnswerAlreadyRunning},
      {true, LoopPhase::kNone, BackgroundStep::kAnswerAlreadyRunning},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideBackgroundStart(c.running, c.phase), c.want) << static_cast<int>(c.phase);
  }
}

}  // namespace
}  // namespace quillon::bridge
