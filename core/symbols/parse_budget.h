// The bytes parsed at once in the process. What can go wrong: several large
// files parsed together (on walk threads and request threads at once)
// taking syntax trees of tens of bytes per source byte all at the same
// time; a large file starved by a stream of small ones; a user's request
// queued behind a project walk's files. Guarantees: the bytes of the parses
// under way never exceed the capacity, except that a file larger than the
// whole capacity runs alone; leases are granted in the order they were
// asked for, so a large file waits only until the parses ahead of it
// finish; background requests (a walk's threads) are granted only while no
// foreground request waits, so a request waits at most for the parses
// already under way, never for a walk's queue; background requests are
// granted in the order of their files' hand-over (see ParseOrder), so the
// file a walk commits next is not left behind the ones after it.
#ifndef QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_
#define QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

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
  // the capacity, until none is under way), after every earlier request of
  // its kind; a background request also waits while a foreground one does.
  // The kind is the calling thread's (see BackgroundParses).
  Lease Acquire(size_t bytes);

  // Takes effect for the requests waiting and those to come.
  void SetCapacity(size_t capacity);
  size_t capacity() const;
  size_t in_use() const;
  size_t waiting() const;

 private:
  void Release(size_t bytes);
  struct Queue {
    uint64_t next_ticket = 0;
    uint64_t serving = 0;
    bool empty() const { return next_ticket == serving; }
  };
  // The orders of the background requests waiting.
  std::multiset<uint64_t> background_waiting_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  size_t in_use_ = 0;
  Queue foreground_;
};

// While one lives, the thread's parse requests are background ones: those
// of a project walk, which give way to a user's requests. Scopes nest.
class BackgroundParses {
 public:
  // `order`: lower is served first among background requests.
  explicit BackgroundParses(uint64_t order = 0);
  ~BackgroundParses();
  BackgroundParses(const BackgroundParses&) = delete;
  BackgroundParses& operator=(const BackgroundParses&) = delete;

 private:
  bool was_;
  uint64_t was_order_;
};

// The budget every parse of the symbol index draws from.
ParseBudget& SharedParseBudget();

// Its capacity until a caller sets another.
inline constexpr size_t kDefaultParseBudgetBytes = 2 * 1024 * 1024;

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_PARSE_BUDGET_H_
