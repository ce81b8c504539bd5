// A descriptor that another thread makes readable to say "something
// changed": what a waiter that is not ours to block (a loop in Python, a
// poll on several descriptors) waits on instead of a condition variable.
//
// Safety contract: Wake never blocks and may be called from any thread,
// any number of times: at most one byte is in the pipe at once, so it can
// never fill. Both ends are non-blocking and close-on-exec (a child started
// meanwhile inherits neither), and close when the last owner lets go.
#ifndef QUILLON_CORE_BASE_WAKE_PIPE_H_
#define QUILLON_CORE_BASE_WAKE_PIPE_H_

#include <atomic>
#include <memory>

namespace quillon {

class WakePipe {
 public:
  // A new pipe, or null when the process has no descriptors left.
  static std::shared_ptr<WakePipe> Open();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // The end to wait on: readable once Wake was called since the last Clear.
  int fd() const { return read_fd_; }
  // Says something changed.
  void Wake();
  // Takes the wake-up back: call it before looking at what changed, so a
  // change made while looking wakes the next wait.
  void Clear();

 private:
  WakePipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
  std::atomic<bool> pending_{false};
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_WAKE_PIPE_H_
