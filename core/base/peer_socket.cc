#include "core/base/peer_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace quillon {

bool PeerHasClosed(int socket_fd) {
  if (socket_fd < 0) return false;
  // POLLRDHUP is not asked: a peer that shut down only its sending side
  // (an HTTP client that half-closes once its request is sent) still reads
  // what we send.
  pollfd p{socket_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLNVAL) != 0) return false;
  // Reset, failed, or shut down both ways: nothing we write reaches it.
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: the end of its sending (still there to read our answer),
  // bytes it sent ahead (a next request, which stay where they are), or
  // an error the connection keeps (a reset).
  char byte;
  ssize_t n;
  do {
    n = recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE);
}

}  // namespace quillon
