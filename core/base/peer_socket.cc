#include "core/base/peer_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace quillon {

bool PeerHasClosed(int socket_fd) {
  if (socket_fd < 0) return false;
  pollfd p{socket_fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLNVAL) != 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: either the end of its stream (gone) or bytes it sent ahead
  // (a next request), which stay where they are.
  char byte;
  ssize_t n;
  do {
    n = recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE));
}

}  // namespace quillon
