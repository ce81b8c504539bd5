#include "core/base/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace quillon {

std::shared_ptr<WakePipe> WakePipe::Open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::shared_ptr<WakePipe>(new WakePipe(fds[0], fds[1]));
}

WakePipe::~WakePipe() {
  close(read_fd_);
  close(write_fd_);
}

void WakePipe::Wake() {
  if (pending_.exchange(true)) return;  // already readable
  const char byte = 1;
  // The pipe holds a byte or two at most (a Clear racing a Wake may leave
  // one): the write cannot block, and a full pipe would wake anyway.
  (void)!write(write_fd_, &byte, 1);
}

void WakePipe::Clear() {
  // Read whatever the flag says: a Wake racing the last Clear may have
  // left a byte with the flag down, and a byte left there would make every
  // wait return at once.
  pending_.store(false);
  char bytes[16];
  while (read(read_fd_, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace quillon
