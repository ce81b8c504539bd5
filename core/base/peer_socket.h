// Whether the other end of a connected socket has gone, asked without
// reading anything and without waiting: what a stream that has nothing to
// send uses to notice that its client left (a write would tell, but only
// once there is something to write).
//
// Safety contract: never blocks and never takes a byte off the socket (a
// peek at most); a descriptor that is not a socket, or anything unclear,
// counts as still connected.
#ifndef QUILLON_CORE_BASE_PEER_SOCKET_H_
#define QUILLON_CORE_BASE_PEER_SOCKET_H_

namespace quillon {

// What a look at the connection can tell without writing to it.
enum class PeerState {
  kThere,
  // The peer shut down its sending side: either a half-close once its
  // request is sent (it still reads the answer) or a whole close whose
  // reset has not come yet (nothing more comes until we write: a write
  // then brings the reset, and the next look says kGone). A caller that
  // may not write yet (a request still waiting for its turn) cannot tell
  // the two apart, and takes it for gone.
  kSendingShut,
  // The connection failed (the peer reset it) or is shut down both ways:
  // nothing written reaches the peer.
  kGone,
};
PeerState LookAtPeer(int socket_fd);

// LookAtPeer(socket_fd) == PeerState::kGone.
bool PeerHasClosed(int socket_fd);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_PEER_SOCKET_H_
