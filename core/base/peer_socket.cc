#include "core/base/peer_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace quillon {

PeerState LookAtPeer(int socket_fd) {
  if (socket_fd < 0) return PeerState::kThere;
  pollfd p{socket_fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (p.revents & POLLNVAL) != 0) return PeerState::kThere;
  // Reset, failed, or shut down both ways: nothing we write reaches it.
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return PeerState::kGone;
  if ((p.revents & (POLLIN | POLLRDHUP)) == 0) return PeerState::kThere;
  // Readable: the end of its sending, bytes it sent ahead (a next request,
  // which stay where they are), or an error the connection keeps (a reset).
  char byte;
  ssize_t n;
  do {
    n = recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE))
    return PeerState::kGone;
  if (n == 0 || (p.revents & POLLRDHUP) != 0) return PeerState::kSendingShut;
  return PeerState::kThere;
}

bool PeerHasClosed(int socket_fd) { return LookAtPeer(socket_fd) == PeerState::kGone; }

}  // namespace quillon
