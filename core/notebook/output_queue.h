// A kernel's output lines and cell ends, from its reader thread to the cell
// stream.
//
// Safety contract: thread-safe; takers never block longer than they ask.
// Every queue is bounded by what its lines really cost in memory (the text
// and the bookkeeping of each line), by its own byte limit and by a budget
// shared with the other kernels' queues. A reader that finds no room waits
// (it stops reading its pipe, so the kernel blocks in its own write): no
// line is dropped and nothing grows. A queue may always hold kAlwaysRoom
// bytes whatever the others hold, so kernels nobody reads cannot starve the
// one whose cell is being watched. A closed queue keeps nothing and never
// makes a reader wait.
#ifndef QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_
#define QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/wake_pipe.h"

namespace quillon::notebook {

enum class Stream : uint8_t { kStdout, kStderr };

inline const char* StreamName(Stream s) { return s == Stream::kStdout ? "stdout" : "stderr"; }

// What an item of the queue is.
enum class Piece : uint8_t {
  kLine,     // a line of the stream, or the first piece of a long one
  kMore,     // a further piece of the line the stream's last item began
  kCellEnd,  // the end of a cell: every line it printed is before it
};

struct OutputItem {
  OutputItem() = default;
  OutputItem(Stream s, std::string t, Piece p = Piece::kLine)
      : stream(s), piece(p), text(std::move(t)) {}
  Stream stream = Stream::kStdout;
  Piece piece = Piece::kLine;
  // The line with its "\n" (a long line's pieces: only the last has it; the
  // stream's last line may lack it); a cell end: that cell's sentinel.
  std::string text;
};

constexpr size_t kNoLimit = static_cast<size_t>(-1);
// What one kernel's queue may hold, and all kernels' queues together. With
// eight kernels flooding at once the server grew by about 1.45 times what
// their queues counted (each reader thread's allocator keeps its own
// pages), so the shared budget keeps eight abandoned floods under 400 MB.
constexpr size_t kDefaultQueueBytes = size_t{64} << 20;
constexpr size_t kDefaultTotalBytes = size_t{192} << 20;
// What a queue may always hold, whatever the shared budget says.
constexpr size_t kAlwaysRoom = size_t{1} << 20;

// The bytes that all queues sharing it may hold together.
class OutputBudget {
 public:
  explicit OutputBudget(size_t limit = kNoLimit) : limit_(limit) {}
  void set_limit(size_t bytes);
  size_t used() const;

 private:
  friend class OutputQueue;
  mutable std::mutex mu_;         // guards this budget and every queue on it
  std::condition_variable room_;  // some queue gave bytes back or closed
  size_t limit_;
  size_t used_ = 0;
  int waiting_ = 0;  // readers waiting for room
};

class OutputQueue {
 public:
  // `max_bytes` bounds this queue; `budget` is shared with other queues
  // (null: one of its own, without a limit).
  explicit OutputQueue(size_t max_bytes = kDefaultQueueBytes,
                       std::shared_ptr<OutputBudget> budget = nullptr);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // The memory one queued line takes: its text's allocation and its slot.
  static size_t Cost(const OutputItem& item);

  // Queues `item`, first waiting while there is no room for it (an empty
  // queue always takes one item). False once the queue is closed: the item
  // is dropped.
  bool Push(OutputItem item);
  // Queues `items` in order the same way, then clears the vector.
  bool PushAll(std::vector<OutputItem>* items);

  // Takes queued items in order: at most `max_items`, and once one item is
  // taken no more than `max_bytes` of text. Items are numbered in the order
  // they were pushed, from 0; *first_seq gets the first one's number.
  std::vector<OutputItem> Take(size_t max_items = kNoLimit, size_t max_bytes = kNoLimit,
                               uint64_t* first_seq = nullptr);
  std::vector<OutputItem> TakeAll(size_t limit = kNoLimit) { return Take(limit); }
  // Discards every item queued now.
  void Drain();
  // Discards queued items up to and including the cell end `marker`; true
  // once that end was discarded, false when the queue ran empty before it
  // (what was there is discarded all the same).
  bool DropThrough(const std::string& marker);
  // Drops everything and keeps nothing from now on.
  void Close();
  // How many items were ever pushed (the number the next one gets).
  uint64_t pushed() const;
  // The sentinel of the last cell end ever pushed ("" for none): the
  // kernel has finished every cell up to that one.
  std::string last_marker() const;
  // The sentinel of the last cell end taken from the queue (by Take or
  // DropThrough; "" for none): every line before it is gone from the queue.
  std::string last_taken_marker() const;
  // The reader has seen a cell's end and is passing on the output before
  // it; the end item follows.
  void EndComing();
  // A cell end was seen but is not queued yet.
  bool end_coming() const;
  // What the queued items cost now.
  size_t bytes() const;
  bool empty() const;

  // The reader of `stream` reached the end of its stream.
  void ReaderDone(Stream stream);
  int readers_done() const;
  bool reader_done(Stream stream) const;
  // Returns once an item is queued, a reader finished since the caller last
  // saw `*readers_seen`, or `timeout` passed; updates *readers_seen.
  void WaitForChange(std::chrono::milliseconds timeout, int* readers_seen);
  // Waits up to `timeout` for `count` readers to have finished.
  bool WaitForReaders(int count, std::chrono::milliseconds timeout);
  // From now on every change a waiter of WaitForChange would wake for (an
  // item queued, a reader finished, the queue closed) also wakes `pipe`,
  // for as long as someone else holds it; it replaces the pipe set before.
  void WakeOnChange(const std::shared_ptr<WakePipe>& pipe);

 private:
  bool FitsLocked(size_t cost) const;
  bool PushLocked(std::unique_lock<std::mutex>& lock, OutputItem& item);
  void ReleaseLocked(size_t cost);
  // Wakes the waiters of WaitForChange and the pipe (no lock held).
  void NotifyChange();

  std::shared_ptr<OutputBudget> budget_;
  std::mutex& mu_;              // the budget's
  std::condition_variable cv_;  // items arrived or a reader finished
  std::deque<OutputItem> items_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  std::string last_marker_;
  std::string last_taken_marker_;
  int ends_coming_ = 0;
  int readers_done_ = 0;
  bool done_[2] = {false, false};
  std::mutex wake_mu_;  // guards wake_
  std::weak_ptr<WakePipe> wake_;
};

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_
