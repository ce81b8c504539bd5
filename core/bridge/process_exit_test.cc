#include "core/bridge/process_exit.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/bridge/fallback_send.h"

namespace quillon::bridge {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

struct ExitReset {
  ExitReset() { ResetProcessExitForTesting(); }
  ~ExitReset() { ResetProcessExitForTesting(); }
};

TEST(ProcessExitTest, TheDeadlineComesAfterTheGrace) {
  ExitReset reset;
  const steady_clock::time_point now = steady_clock::now();
  EXPECT_FALSE(ExitDeadlinePassed(now + seconds(100000)));  // exit has not begun
  BeginProcessExit(2);
  EXPECT_FALSE(ExitDeadlinePassed(now));
  EXPECT_TRUE(ExitDeadlinePassed(now + seconds(3)));
  struct Case {
    double grace;
    int past_after_sec;
  } cases[] = {{0, 0}, {-5, 0}, {1e300, 3601}};
  for (const Case& c : cases) {
    BeginProcessExit(c.grace);
    EXPECT_TRUE(ExitDeadlinePassed(steady_clock::now() + seconds(c.past_after_sec))) << c.grace;
  }
}

// The HTTP fallback of a reply asks the exit deadline while it runs.
class CancelProbe : public net::HttpClient {
 public:
  Result<net::HttpResponse> Send(const net::HttpRequest& request) override {
    has_cancel = static_cast<bool>(request.cancelled);
    if (has_cancel) answers.push_back(request.cancelled());
    if (has_cancel && request.cancelled()) return Status::Error("The request was cancelled");
    net::HttpResponse reply;
    reply.status = 200;
    return reply;
  }
  bool has_cancel = false;
  std::vector<bool> answers;
};

TEST(ProcessExitTest, AFallbackSendEndsOnceTheExitDeadlinePassed) {
  ExitReset reset;
  CancelProbe client;
  EXPECT_TRUE(PostFallbackMessage(client, "https://n", "{}").ok());
  EXPECT_TRUE(client.has_cancel);
  BeginProcessExit(0);
  Status s = PostFallbackMessage(client, "https://n", "{}");
  EXPECT_EQ(s.message(), "The request was cancelled");
  EXPECT_EQ(client.answers, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quillon::bridge
