// The bytes parsed at once in the process. What can go wrong: several large
// files parsed together (on walk threads and request threads at once)
// taking syntax trees of tens of bytes per source byte all at the same
// time; a large file starved by a stream of small ones. Guarantees: the
// bytes of the parses under way never exceed the capacity, except that a
// file larger than the whole capacity runs alone; leases are granted in
// the order they were asked for, so a large file waits only until the
// parses ahead of it finish.
#ifndef QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_
#define QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quillon::symbols {

class ParseBudget {
 public:
  explicit ParseBudget(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  // Holds its bytes of the budget until destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->Release(bytes_);
    }

   private:
    friend class ParseBudget;
    Lease(ParseBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ParseBudget* budget_;
    size_t bytes_;
  };

  // Blocks until `bytes` fit beside the parses under way (or, for more than
  // the capacity, until none is under way), after every earlier request.
  Lease Acquire(size_t bytes);

  // Takes effect for the requests waiting and those to come.
  void SetCapacity(size_t capacity);
  size_t capacity() const;
  size_t in_use() const;
  size_t waiting() const;

 private:
  void Release(size_t bytes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  size_t in_use_ = 0;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// The budget every parse of the symbol index draws from.
ParseBudget& SharedParseBudget();

// Its capacity until a caller sets another.
inline constexpr size_t kDefaultParseBudgetBytes = 2 * 1024 * 1024;

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_
