// Safety contract: pure decisions; no I/O, never throws.
#include "core/bridge/lifecycle.h"

namespace quillon::bridge {

BackgroundStep DecideBackgroundStart(bool service_running, LoopPhase phase) {
  if (service_running) return BackgroundStep::kAnswerAlreadyRunning;
  switch (phase) {
    case LoopPhase::kStarting:
      return BackgroundStep::kAnswerStillStarting;
    case LoopPhase::kServing:
      return BackgroundStep::kStartOnLiveLoop;
    case LoopPhase::kNone:
    case LoopPhase::kEnded:
      break;
  }
  return BackgroundStep::kStartNewThread;
}

}  // namespace quillon::bridge
