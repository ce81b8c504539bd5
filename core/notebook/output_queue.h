// A kernel's output lines, from its two reader threads to the cell stream.
//
// Safety contract: thread-safe; takers never block longer than they ask.
// The queue is bounded in bytes: while nobody reads (a cell the browser
// abandoned that keeps printing) lines beyond the bound are dropped, except
// lines that carry an end marker, so a later cell still finds its end.
#ifndef QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_
#define QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::notebook {

enum class Stream { kStdout, kStderr };

inline const char* StreamName(Stream s) { return s == Stream::kStdout ? "stdout" : "stderr"; }

struct OutputItem {
  Stream stream = Stream::kStdout;
  std::string text;  // one line, with its "\n" unless it was the last
};

class OutputQueue {
 public:
  explicit OutputQueue(size_t max_bytes = 64u << 20) : max_bytes_(max_bytes) {}

  void Push(OutputItem item);
  // Every item queued now, in order (at most `limit`).
  std::vector<OutputItem> TakeAll(size_t limit = static_cast<size_t>(-1));
  // Discards every item queued now.
  void Drain();
  // The reader of `stream` reached the end of its stream.
  void ReaderDone(Stream stream);
  int readers_done() const;
  bool reader_done(Stream stream) const;
  // Returns once an item is queued, a reader finished since the caller last
  // saw `*readers_seen`, or `timeout` passed; updates *readers_seen.
  void WaitForChange(std::chrono::milliseconds timeout, int* readers_seen);
  // Waits up to `timeout` for `count` readers to have finished.
  bool WaitForReaders(int count, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutputItem> items_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  int readers_done_ = 0;
  bool done_[2] = {false, false};
};

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_OUTPUT_QUEUE_H_
