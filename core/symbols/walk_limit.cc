// A walk's limits (contract in walk_limit.h).
#include "core/symbols/walk_limit.h"

#include <chrono>
#include <utility>

namespace quillon::symbols {

WalkLimit::WalkLimit(const Clock& clock, double start, double max_seconds, double max_files,
                     std::function<bool()> interrupted)
    : clock_(clock),
      start_(start),
      max_seconds_(max_seconds),
      max_files_(max_files),
      ask_(std::move(interrupted)),
      next_ask_(clock.SteadyNow()) {}

bool WalkLimit::PastTime() const { return clock_.WallSeconds() - start_ > max_seconds_; }

bool WalkLimit::Poll() {
  if (interrupted_.load()) return true;
  if (!ask_) return false;
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (now < next_ask_) return false;
  next_ask_ = now + std::chrono::duration_cast<Clock::SteadyTime::duration>(
                        Clock::Seconds(kInterruptPollSeconds));
  if (ask_()) interrupted_ = true;
  return interrupted_.load();
}

bool WalkLimit::Reached(size_t handed_over) {
  if (Poll()) return true;
  if (PastTime()) return true;
  return static_cast<double>(handed_over) >= max_files_;
}

}  // namespace quillon::symbols
