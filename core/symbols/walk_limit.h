// A project walk's limits: its time, its file count, and an interruption
// (Ctrl-C) asked for while it runs. What can go wrong: a walk that goes on
// long after the user asked it to stop (the interruption noticed only when
// the time limit ends the walk); asking for interruptions so often that the
// asking slows the walk. Guarantees: the time limit is wall time since the
// walk's start, as the host's clock gives it; `interrupted` is asked at most
// once per kInterruptPollSeconds of steady time, by the walk's own thread
// only, and once it says yes every later test says the walk is over; the
// time test may be asked from any thread.
#ifndef QUILLON_CORE_SYMBOLS_WALK_LIMIT_H_
#define QUILLON_CORE_SYMBOLS_WALK_LIMIT_H_

#include <atomic>
#include <cstddef>
#include <functional>

#include "core/base/clock.h"

namespace quillon::symbols {

class WalkLimit {
 public:
  // How often a pending interruption is looked for: often enough that a
  // user's Ctrl-C feels immediate, seldom enough that the walk's thread is
  // not held up by it (asking may wait for the interpreter's lock).
  static constexpr double kInterruptPollSeconds = 0.05;

  // `start`: the walk's start in wall seconds; `interrupted`, when given,
  // true once the walk must end (asked on the walk's thread).
  WalkLimit(const Clock& clock, double start, double max_seconds, double max_files,
            std::function<bool()> interrupted = {});

  // Whether the time limit has passed (any thread).
  bool PastTime() const;
  // The walk's test before a folder or a file: an interruption, then the
  // time, then the count (the walk's thread).
  bool Reached(size_t handed_over);
  // Asks for an interruption when the poll interval has passed since it
  // was last asked (the walk's thread): whether one ended the walk.
  bool Poll();
  // Whether an interruption ended the walk.
  bool interrupted() const { return interrupted_.load(); }

 private:
  const Clock& clock_;
  const double start_, max_seconds_, max_files_;
  std::function<bool()> ask_;
  Clock::SteadyTime next_ask_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_WALK_LIMIT_H_
