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

// True once the connection failed (the peer reset it) or is shut down both
// ways, so that nothing written reaches the peer. A peer that only shut
// down its sending side (a half-close once its request is sent, or a
// close whose reset has not come yet) counts as there: it may still read
// the answer, and a write that fails tells the rest.
bool PeerHasClosed(int socket_fd);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_PEER_SOCKET_H_
