#include "core/base/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "core/testing/rounds.h"

namespace quillon {
namespace {

bool Readable(const WakePipe& pipe, int timeout_ms = 0) {
  pollfd p{pipe.fd(), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakePipe, ReadableFromWakeUntilClear) {
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(Readable(*pipe));
  pipe->Wake();
  pipe->Wake();
  EXPECT_TRUE(Readable(*pipe));
  pipe->Clear();
  EXPECT_FALSE(Readable(*pipe));
  pipe->Clear();  // nothing to take back: no wait
  pipe->Wake();
  EXPECT_TRUE(Readable(*pipe));
}

TEST(WakePipe, EndsAreCloseOnExecAndNonBlocking) {
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  EXPECT_NE(fcntl(pipe->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(pipe->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(WakePipe, ManyWakersNeverFillThePipeOrBlock) {
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  std::vector<std::thread> wakers;
  wakers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) pipe->Wake();
    });
  }
  for (std::thread& t : wakers) t.join();
  EXPECT_TRUE(Readable(*pipe));
  pipe->Clear();
  EXPECT_FALSE(Readable(*pipe));
}

TEST(WakePipe, AClearRacingAWakeLeavesNothingBehind) {
  // A Clear that comes between a Wake's flag and its byte must not leave a
  // byte behind that keeps every later wait returning at once.
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  // Two threads handing over 2 * kRounds times: under a loaded machine each
  // handover may wait a time slice, so the sanitizer build runs fewer.
  constexpr int kRounds = test::Rounds(20000);
  std::barrier start(2);
  std::barrier end(2);
  std::thread waker([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      pipe->Wake();
      end.arrive_and_wait();
    }
  });
  int stuck = 0;
  for (int i = 0; i < kRounds; ++i) {
    start.arrive_and_wait();
    pipe->Clear();
    end.arrive_and_wait();
    pipe->Clear();
    if (Readable(*pipe)) ++stuck;
  }
  waker.join();
  EXPECT_EQ(stuck, 0);
}

TEST(WakePipe, AWakeFromAnotherThreadEndsAWait) {
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  std::thread waker([&] { pipe->Wake(); });
  EXPECT_TRUE(Readable(*pipe, 10000));
  waker.join();
}

}  // namespace
}  // namespace quillon
