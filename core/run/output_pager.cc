#include "core/run/output_pager.h"

#include <algorithm>

namespace quillon::run {

long long SliceStart(long long since, long long length) {
  if (since >= 0) return since;
  // -since may not be representable; a start before 0 is 0 anyway.
  return since < -length ? 0 : length + since;
}

OutputPager::Range OutputPager::Ask(long long length) {
  if (!resolved_) {
    next_ = SliceStart(next_, std::max(0LL, length));
    resolved_ = true;
  }
  if (full_ || next_ >= length) return {next_, next_};
  return {next_, next_ + std::min(kBatchItems, length - next_)};
}

long long OutputPager::Answered(const Range& asked, long long kept) {
  const long long dropped = asked.size() - std::clamp(kept, 0LL, asked.size());
  next_ = std::max(next_, asked.begin + dropped);
  return dropped;
}

bool OutputPager::Fits(size_t bytes) {
  if (items_ == 0 || (used_ <= budget_ && bytes <= budget_ - used_)) return true;
  full_ = true;
  return false;
}

void OutputPager::Took(size_t bytes) {
  used_ += bytes;
  ++items_;
  ++next_;
}

}  // namespace quillon::run
