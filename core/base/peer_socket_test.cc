#include "core/base/peer_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillon {
namespace {

// A connected pair: [0] ours, [1] the peer's; over a Unix socket pair or
// TCP on the loopback.
struct Pair {
  explicit Pair(bool tcp) {
    if (!tcp) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
      return;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    fd[1] = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fd[0] = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void ClosePeer(bool reset) {
    if (reset) {
      linger l{1, 0};  // an abortive close: the peer resets the connection
      setsockopt(fd[1], SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// Waits (briefly) for what a loopback peer's kernel answers to arrive.
bool GoneWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!PeerHasClosed(fd)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PeerSocketTest, OnlyAResetOrAConnectionClosedBothWaysCountsAsGone) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    {
      Pair p(tcp);
      EXPECT_FALSE(PeerHasClosed(p.fd[0]));  // connected, quiet
      EXPECT_EQ(LookAtPeer(p.fd[0]), PeerState::kThere);
      ASSERT_EQ(write(p.fd[1], "GET", 3), 3);
      // It sent more: still there.
      EXPECT_FALSE(GoneWithin(p.fd[0], std::chrono::milliseconds(20)));
      char buf[4];
      EXPECT_EQ(read(p.fd[0], buf, sizeof buf), 3);  // and the bytes stayed
    }
    {
      // A client that half-closes once its request is sent waits for the
      // answer: it is there, and reads what we write.
      Pair p(tcp);
      ASSERT_EQ(write(p.fd[1], "GET", 3), 3);
      ASSERT_EQ(shutdown(p.fd[1], SHUT_WR), 0);
      EXPECT_FALSE(GoneWithin(p.fd[0], std::chrono::milliseconds(20)));
      EXPECT_EQ(LookAtPeer(p.fd[0]), PeerState::kSendingShut);
      ASSERT_EQ(send(p.fd[0], "ok", 2, MSG_NOSIGNAL), 2);
      char buf[4];
      EXPECT_EQ(read(p.fd[1], buf, sizeof buf), 2);
      EXPECT_FALSE(GoneWithin(p.fd[0], std::chrono::milliseconds(20)));
      EXPECT_EQ(LookAtPeer(p.fd[0]), PeerState::kSendingShut);
    }
    {
      Pair p(tcp);
      p.ClosePeer(tcp);  // a reset (TCP), or a Unix socket's close: both ways at once
      EXPECT_TRUE(GoneWithin(p.fd[0], std::chrono::seconds(2)));
    }
  }
  {
    // A TCP peer that closed without a reset is told apart only by a write:
    // the reset that answers it follows.
    Pair p(true);
    p.ClosePeer(false);
    EXPECT_FALSE(GoneWithin(p.fd[0], std::chrono::milliseconds(20)));
    EXPECT_EQ(LookAtPeer(p.fd[0]), PeerState::kSendingShut);  // the same as a half-close
    ASSERT_EQ(send(p.fd[0], "data", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(GoneWithin(p.fd[0], std::chrono::seconds(2)));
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
