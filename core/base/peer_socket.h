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

// True once the peer has closed the connection (or shut down its sending
// side: a client of ours never does that while it waits for an answer),
// or the connection failed.
bool PeerHasClosed(int socket_fd);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_PEER_SOCKET_H_
