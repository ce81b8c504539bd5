// The shared parse budget (contract in parse_budget.h): two ticket queues
// over a byte count, so grants follow arrival order within each, and the
// background one is served only while the foreground one is empty.
#include "core/symbols/parse_budget.h"

namespace quillon::symbols {
namespace {
thread_local bool t_background = false;
thread_local uint64_t t_order = 0;
}  // namespace

BackgroundParses::BackgroundParses(uint64_t order) : was_(t_background), was_order_(t_order) {
  t_background = true;
  t_order = order;
}
BackgroundParses::~BackgroundParses() {
  t_background = was_;
  t_order = was_order_;
}

ParseBudget::Lease ParseBudget::Acquire(size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto fits = [&] {
    return in_use_ == 0 || (bytes <= capacity_ && in_use_ + bytes <= capacity_);
  };
  if (t_background) {
    const auto mine = background_waiting_.insert(t_order);
    cv_.wait(lock, [&] {
      return foreground_.empty() && *background_waiting_.begin() == t_order && fits();
    });
    background_waiting_.erase(mine);
  } else {
    const uint64_t ticket = foreground_.next_ticket++;
    cv_.wait(lock, [&] { return ticket == foreground_.serving && fits(); });
    ++foreground_.serving;
  }
  in_use_ += bytes;
  lock.unlock();
  cv_.notify_all();  // the next ticket may fit as well
  return Lease(this, bytes);
}

void ParseBudget::Release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_use_ -= bytes;
  }
  cv_.notify_all();
}

void ParseBudget::SetCapacity(size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    capacity_ = capacity == 0 ? 1 : capacity;
  }
  cv_.notify_all();
}

size_t ParseBudget::capacity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capacity_;
}

size_t ParseBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t ParseBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(foreground_.next_ticket - foreground_.serving) +
         background_waiting_.size();
}

ParseBudget& SharedParseBudget() {
  static ParseBudget* budget =
      new ParseBudget(kDefaultParseBudgetBytes);  // never destroyed: threads may outlive statics
  return *budget;
}

}  // namespace quillon::symbols
