// Reading a process's output list a page at a time.
//
// Positions in the list are absolute and stay so: the host may drop its
// oldest items at any moment (it keeps a bounded tail), and a read of
// positions [begin, end) that comes back with fewer items than asked holds
// the newest of them; the missing ones count as dropped. A page is filled
// a batch of items at a time within a byte budget, so no reply, stream
// chunk or batch grows with the length of the output.
//
// Safety contract: pure arithmetic on positions and sizes; nothing here
// allocates per item, throws or reads the host.
#ifndef QUILLON_CORE_RUN_OUTPUT_PAGER_H_
#define QUILLON_CORE_RUN_OUTPUT_PAGER_H_

#include <cstddef>

namespace quillon::run {

// The position at which Python's slice [since:] starts on a list of
// `length` items: a negative `since` counts from the end (0 at the most),
// any other is taken as it is, even past the end.
long long SliceStart(long long since, long long length);

class OutputPager {
 public:
  // Items asked of the host at once: what one read may hold besides the page.
  static constexpr long long kBatchItems = 256;

  struct Range {
    long long begin = 0;
    long long end = 0;
    bool empty() const { return begin >= end; }
    long long size() const { return empty() ? 0 : end - begin; }
  };

  // `since` as the reader gave it (resolved against the list's length at
  // the first Ask), `budget` the bytes of one page.
  OutputPager(long long since, size_t budget) : next_(since), budget_(budget) {}

  // The positions to read next from a list of `length` items: empty once
  // the page is full or everything up to `length` was read.
  Range Ask(long long length);

  // The host answered `asked` with `kept` items, the newest of the range:
  // the others are gone. Returns how many were dropped; the next position
  // moves past them.
  long long Answered(const Range& asked, long long kept);

  // Whether an item of `bytes` joins the page: the first item of a page
  // always does (an item is never split), later ones while the page stays
  // within the budget. A refusal fills the page.
  bool Fits(size_t bytes);

  // An item of `bytes` joined the page at the next position.
  void Took(size_t bytes);
  // Bytes that belong to the page but hold no item (a notice of dropped items).
  void Added(size_t bytes) { used_ += bytes; }

  // Starts the next page: the budget counts anew.
  void NewPage() {
    used_ = 0;
    items_ = 0;
    full_ = false;
  }

  // The next position to read (before the first Ask: `since` as given).
  long long next() const { return next_; }
  bool full() const { return full_; }
  size_t used() const { return used_; }

 private:
  long long next_;
  size_t budget_;
  size_t used_ = 0;
  long long items_ = 0;
  bool resolved_ = false;
  bool full_ = false;
};

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_OUTPUT_PAGER_H_
