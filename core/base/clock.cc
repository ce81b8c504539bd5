#include "core/base/clock.h"

#include <chrono>

namespace quillon {

double SystemClock::Now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillon
