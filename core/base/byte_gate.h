// A byte budget shared by every request of the process: what the requests
// of one kind may hold together (the conflict listings' file text). A
// request takes what it will need at once, before it reads anything, and
// waits while the others hold too much; so however many run at once, they
// never hold more than the budget together, and one that takes at most the
// whole budget is never stuck behind the others for ever.
//
// Safety contract: thread-safe; a hold gives its bytes back when it ends,
// whatever way the request ends.
#ifndef QUILLON_CORE_BASE_BYTE_GATE_H_
#define QUILLON_CORE_BASE_BYTE_GATE_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillon {

class ByteGate {
 public:
  explicit ByteGate(size_t capacity) : capacity_(capacity) {}
  ByteGate(const ByteGate&) = delete;
  ByteGate& operator=(const ByteGate&) = delete;

  // Bytes taken from a gate until it ends (or is moved from).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    size_t bytes() const { return bytes_; }
    // Takes over what `more` holds of the same gate (or of none), so that
    // one hold gives back both.
    void Add(Hold&& more);

   private:
    friend class ByteGate;
    Hold(ByteGate* gate, size_t bytes) : gate_(gate), bytes_(bytes) {}
    ByteGate* gate_ = nullptr;
    size_t bytes_ = 0;
  };

  // Takes min(bytes, capacity), waiting until the others leave that much.
  // Requests are served in the order they came, so a large one is not
  // passed over by small ones for ever. One that needs nothing (a listing
  // with no file to read) takes nothing and never waits.
  Hold Take(size_t bytes);

  // Takes `bytes` only when the others leave that much now, never waiting
  // (so a request that already holds some can ask for more without
  // waiting on those that wait for what it holds); an empty hold when not.
  Hold TryTake(size_t bytes);

  size_t capacity() const { return capacity_; }
  // What holds take now, and the most they ever took at once.
  size_t held() const;
  size_t peak() const;
  // How many takes wait for their turn now.
  size_t waiting() const;

 private:
  void Give(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  size_t peak_ = 0;
  unsigned long long next_ticket_ = 0, serving_ = 0;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_BYTE_GATE_H_
