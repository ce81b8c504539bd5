// The shared parse budget (contract in parse_budget.h): a ticket queue over
// a byte count, so grants follow arrival order.
#include "core/symbols/parse_budget.h"

namespace quillon::symbols {

ParseBudget::Lease ParseBudget::Acquire(size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] {
    if (ticket != serving_) return false;
    return in_use_ == 0 || (bytes <= capacity_ && in_use_ + bytes <= capacity_);
  });
  in_use_ += bytes;
  ++serving_;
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
  return static_cast<size_t>(next_ticket_ - serving_);
}

ParseBudget& SharedParseBudget() {
  static ParseBudget* budget =
      new ParseBudget(kDefaultParseBudgetBytes);  // never destroyed: threads may outlive statics
  return *budget;
}

}  // namespace quillon::symbols
