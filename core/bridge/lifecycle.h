// The bridge service's life: which event loop work goes to, one start at a
// time, stops that always stop, and the watch that reconnects a dropped
// connection while the service is meant to run.
//
// The binding owns the interpreter's objects (the loop, its thread, the
// client); this class decides what to do with them. Risks it guards
// against: two starts registering two agents, a second loop beside a live
// one, work handed to a loop that is being stopped, a failed start leaving
// a state that no later Start can leave, a dropped connection that stays
// dropped.
//
// Safety contract: no I/O, no interpreter, never throws; every member takes
// an internal lock, so any thread may call it. Times are seconds on one
// monotonic clock chosen by the caller (tests pass their own values).
#ifndef QUILLON_CORE_BRIDGE_LIFECYCLE_H_
#define QUILLON_CORE_BRIDGE_LIFECYCLE_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillon::bridge {

// The connection watch's timers: how often a running service looks at its
// connection, and the wait before each reconnect attempt, which doubles per
// failed attempt from first_retry_sec and never exceeds max_retry_sec.
struct WatchTimers {
  double check_sec = 5;
  double first_retry_sec = 2;
  double max_retry_sec = 300;
};

// The wait before the next reconnect attempt after `failed` failed ones.
// Timers that are not positive numbers count as the smallest wait (1 ms).
double RetryDelay(const WatchTimers& timers, int failed);

// Where a piece of work for the bridge loop goes.
enum class HandOff {
  kCurrentLoop,  // the live loop takes it (counted as pending there)
  kNewLoop,      // a start and no usable loop: the caller makes one
  kNoLoop,       // refused: no loop was ever made
  kLoopStopped,  // refused: the loop has stopped (or is being stopped)
};

enum class StartRole {
  kAlreadyRunning,  // the service runs: answer "already_running"
  kJoin,            // a start is under way: wait for it, answer its record
  kLead,            // this caller starts; EndStart when it has its record
};

// What the connection watch does next.
struct WatchStep {
  enum class Kind {
    kEnd,        // the service no longer runs: stop watching
    kWait,       // look again after wait_sec
    kReconnect,  // try to reconnect now, then ask again
  };
  Kind kind = Kind::kEnd;
  double wait_sec = 0;
};

// What the status adds while a dropped connection is being retried.
struct RetryState {
  int failed_attempts = 0;
  double retry_in_sec = 0;
  std::string last_error;
};

class Lifecycle {
 public:
  // ---- the bridge loop ----------------------------------------------------
  // Where work goes, given what the caller sees of the current loop. On
  // kCurrentLoop the work counts as pending on that loop, whose generation
  // goes to *generation, until Finished or StartEnded.
  HandOff Hand(bool loop_exists, bool loop_running, bool is_start, std::uint64_t* generation);
  // The loop the caller just made (after kNewLoop) runs and is current.
  void LoopMade();
  // Work handed to loop `generation` ended.
  void Finished(std::uint64_t generation);
  // A start handed to loop `generation` ended. True when that loop was made
  // for starts, no start has succeeded on it and nothing else is pending
  // there: the caller stops the loop, and the next start makes a new one.
  bool StartEnded(std::uint64_t generation, bool started);

  // ---- starts and stops -------------------------------------------------
  StartRole BeginStart(bool running);
  void EndStart();
  // False: not running (answer "not_running"). True: stop, whatever the
  // disconnect says; the watch and any retrying end here.
  bool BeginStop(bool running);

  // ---- the connection watch -----------------------------------------------
  // A start succeeded: the watch runs from now on.
  void StartWatching();
  // One look at the connection at `now`.
  WatchStep Watch(bool running, bool connected, double now, const WatchTimers& timers);
  void ReconnectFailed(std::string error, double now, const WatchTimers& timers);
  void Reconnected();
  // Set while a dropped connection of a running service is being retried.
  std::optional<RetryState> Retrying(double now) const;

 private:
  mutable std::mutex mu_;
  // The loop.
  std::uint64_t generation_ = 0;  // 0: none made yet
  std::uint64_t pending_ = 0;     // work handed to the current loop, not ended
  bool fresh_ = false;            // made for a start; none succeeded on it yet
  bool retired_ = false;          // being stopped: takes no more work
  // Starts and the watch.
  bool starting_ = false;
  bool watching_ = false;
  bool retrying_ = false;
  int failed_ = 0;
  double next_attempt_ = 0;
  std::string last_error_;
};

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_LIFECYCLE_H_
