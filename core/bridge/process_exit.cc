// Safety contract: see process_exit.h.
#include "core/bridge/process_exit.h"

#include <atomic>
#include <cmath>
#include <cstdint>

namespace quillon::bridge {
namespace {

// Nanoseconds since the steady clock's epoch; 0: exit has not begun.
std::atomic<std::int64_t> g_deadline{0};

std::int64_t Nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void BeginProcessExit(double grace_sec) {
  if (!std::isfinite(grace_sec) || grace_sec < 0) grace_sec = 0;
  if (grace_sec > 3600) grace_sec = 3600;
  const std::int64_t at =
      Nanos(std::chrono::steady_clock::now()) + static_cast<std::int64_t>(grace_sec * 1e9);
  g_deadline.store(at == 0 ? 1 : at);
}

bool ExitBegun() { return g_deadline.load() != 0; }

bool ExitDeadlinePassed(std::chrono::steady_clock::time_point now) {
  const std::int64_t at = g_deadline.load();
  return at != 0 && Nanos(now) >= at;
}

void ResetProcessExitForTesting() { g_deadline.store(0); }

}  // namespace quillon::bridge
