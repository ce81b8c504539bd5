// The bridge's event-loop thread as a small state machine. The host calls
// start_background once at start-up and again only after a failed start;
// the panel stops and restarts the service on the same loop. The one rule
// this keeps: there is never more than one live bridge loop, whatever order
// the calls come in, and a caller of start_background is told what the live
// thread is doing instead of getting a second one.
#ifndef QUILLON_CORE_BRIDGE_LIFECYCLE_H_
#define QUILLON_CORE_BRIDGE_LIFECYCLE_H_

namespace quillon::bridge {

enum class LoopPhase {
  kNone,      // no bridge thread was ever started
  kStarting,  // the thread runs the initial start
  kServing,   // the start succeeded; the loop runs until the process ends
  kEnded,     // the start failed; the thread ended, its loop is stopped
};

enum class BackgroundStep {
  kAnswerAlreadyRunning,  // the service runs: answer "already_running"
  kAnswerStillStarting,   // a start is under way on the live thread
  kStartOnLiveLoop,       // stopped, loop alive: run start on that loop
  kStartNewThread,        // no live loop: start a thread and a loop
};

// What start_background does for a service that is (not) running while the
// bridge thread is in `phase`.
BackgroundStep DecideBackgroundStart(bool service_running, LoopPhase phase);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_LIFECYCLE_H_
