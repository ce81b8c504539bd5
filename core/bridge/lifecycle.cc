// Safety contract: see lifecycle.h. Pure bookkeeping under one mutex.
#include "core/bridge/lifecycle.h"

#include <algorithm>
#include <cmath>

namespace quillon::bridge {
namespace {

constexpr double kShortestWait = 0.001;

double Positive(double value, double fallback) {
  return std::isfinite(value) && value > 0 ? value : fallback;
}

}  // namespace

double RetryDelay(const WatchTimers& timers, int failed) {
  const double first = Positive(timers.first_retry_sec, kShortestWait);
  const double cap = Positive(timers.max_retry_sec, first);
  double delay = first;
  for (int i = 0; i < failed && delay < cap; ++i) delay *= 2;
  return std::max(std::min(delay, cap), kShortestWait);
}

HandOff Lifecycle::Hand(bool loop_exists, bool loop_running, bool is_start,
                        std::uint64_t* generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (loop_exists && loop_running && !retired_) {
    ++pending_;
    *generation = generation_;
    return HandOff::kCurrentLoop;
  }
  if (is_start) return HandOff::kNewLoop;
  return loop_exists ? HandOff::kLoopStopped : HandOff::kNoLoop;
}

void Lifecycle::LoopMade() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  pending_ = 0;
  fresh_ = true;
  retired_ = false;
}

void Lifecycle::Finished(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation == generation_ && pending_ > 0) --pending_;
}

bool Lifecycle::StartEnded(std::uint64_t generation, bool started) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return false;
  if (pending_ > 0) --pending_;
  if (started) {
    fresh_ = false;
    return false;
  }
  if (!fresh_ || pending_ > 0 || retired_) return false;
  retired_ = true;
  return true;
}

StartRole Lifecycle::BeginStart(bool running) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running) return StartRole::kAlreadyRunning;
  if (starting_) return StartRole::kJoin;
  starting_ = true;
  return StartRole::kLead;
}

void Lifecycle::EndStart() {
  std::lock_guard<std::mutex> lock(mu_);
  starting_ = false;
}

bool Lifecycle::BeginStop(bool running) {
  std::lock_guard<std::mutex> lock(mu_);
  watching_ = false;
  retrying_ = false;
  failed_ = 0;
  last_error_.clear();
  return running;
}

void Lifecycle::StartWatching() {
  std::lock_guard<std::mutex> lock(mu_);
  watching_ = true;
  retrying_ = false;
  failed_ = 0;
  last_error_.clear();
}

WatchStep Lifecycle::Watch(bool running, bool connected, double now, const WatchTimers& timers) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running || !watching_) {
    watching_ = false;
    retrying_ = false;
    return {WatchStep::Kind::kEnd, 0};
  }
  if (connected) {
    // Back by itself (or by the last attempt): the count starts over.
    retrying_ = false;
    failed_ = 0;
    last_error_.clear();
    return {WatchStep::Kind::kWait, Positive(timers.check_sec, kShortestWait)};
  }
  if (!retrying_) {
    // Just dropped: the client gets the first wait to come back on its own.
    retrying_ = true;
    failed_ = 0;
    next_attempt_ = now + RetryDelay(timers, 0);
    return {WatchStep::Kind::kWait, RetryDelay(timers, 0)};
  }
  if (now >= next_attempt_) return {WatchStep::Kind::kReconnect, 0};
  return {WatchStep::Kind::kWait, std::max(next_attempt_ - now, kShortestWait)};
}

void Lifecycle::ReconnectFailed(std::string error, double now, const WatchTimers& timers) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!watching_) return;
  retrying_ = true;
  ++failed_;
  last_error_ = std::move(error);
  next_attempt_ = now + RetryDelay(timers, failed_);
}

void Lifecycle::Reconnected() {
  std::lock_guard<std::mutex> lock(mu_);
  retrying_ = false;
  failed_ = 0;
  last_error_.clear();
}

std::optional<RetryState> Lifecycle::Retrying(double now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!watching_ || !retrying_) return std::nullopt;
  return RetryState{failed_, std::max(next_attempt_ - now, 0.0), last_error_};
}

}  // namespace quillon::bridge
