#include "core/base/peer_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon {
namespace {

struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  int fd[2] = {-1, -1};
};

TEST(PeerSocketTest, OnlyAClosedOrShutDownPeerCountsAsGone) {
  {
    Pair p;
    EXPECT_FALSE(PeerHasClosed(p.fd[0]));  // connected, quiet
    ASSERT_EQ(write(p.fd[1], "GET", 3), 3);
    EXPECT_FALSE(PeerHasClosed(p.fd[0]));  // it sent more: still there
    char buf[4];
    EXPECT_EQ(read(p.fd[0], buf, sizeof buf), 3);  // and the bytes stayed
    close(p.fd[1]);
    p.fd[1] = -1;
    EXPECT_TRUE(PeerHasClosed(p.fd[0]));
  }
  {
    Pair p;
    ASSERT_EQ(shutdown(p.fd[1], SHUT_WR), 0);
    EXPECT_TRUE(PeerHasClosed(p.fd[0]));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(PeerHasClosed(pipe_fds[1]));  // not a socket
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(PeerHasClosed(-1));
}

}  // namespace
}  // namespace quillon
