#include "core/symbols/parse_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quillon::symbols {
namespace {

// Waits (briefly) until `n` requests are queued behind the budget.
void WaitForWaiting(const ParseBudget& b, size_t n) {
  for (int i = 0; i < 2000 && b.waiting() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(b.waiting(), n);
}

TEST(ParseBudget, BytesBeyondTheCapacityWaitForAParseToEnd) {
  ParseBudget b(100);
  std::optional<ParseBudget::Lease> first(b.Acquire(60));
  std::optional<ParseBudget::Lease> second(b.Acquire(40));
  EXPECT_EQ(b.in_use(), 100u);
  std::atomic<bool> granted{false};
  std::thread t([&] {
    ParseBudget::Lease third = b.Acquire(30);
    granted = true;
  });
  WaitForWaiting(b, 1);
  EXPECT_FALSE(granted);
  second.reset();
  t.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(b.in_use(), 60u);
}

// A large request is served before later small ones that would fit, so a
// large file is never starved; one larger than the whole capacity runs
// once nothing else does.
TEST(ParseBudget, GrantsInArrivalOrderAndALargeSourceRunsAlone) {
  ParseBudget b(100);
  std::optional<ParseBudget::Lease> small(b.Acquire(10));
  std::vector<int> order;
  std::mutex mu;
  std::thread large([&] {
    ParseBudget::Lease l = b.Acquire(500);
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(500);
    EXPECT_EQ(b.in_use(), 500u);
  });
  WaitForWaiting(b, 1);
  std::thread later([&] {
    ParseBudget::Lease l = b.Acquire(5);
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(5);
  });
  WaitForWaiting(b, 2);
  small.reset();
  large.join();
  later.join();
  EXPECT_EQ(order, (std::vector<int>{500, 5}));
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(ParseBudget, ARaisedCapacityLetsWaitersIn) {
  ParseBudget b(10);
  std::optional<ParseBudget::Lease> held(b.Acquire(10));
  std::thread t([&] { ParseBudget::Lease l = b.Acquire(20); });
  WaitForWaiting(b, 1);
  b.SetCapacity(30);
  t.join();
  EXPECT_EQ(b.capacity(), 30u);
}

// A walk's threads queue behind the budget; a request from another thread
// that arrives later is served before them, and it does not wait at all
// when it fits beside the parse under way.
TEST(ParseBudget, ForegroundRequestsPassAWalksQueue) {
  ParseBudget b(100);
  std::optional<ParseBudget::Lease> running;
  {
    BackgroundParses walk;
    running.emplace(b.Acquire(60));
  }
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> walkers;
  for (int i = 0; i < 3; ++i) {
    walkers.emplace_back([&] {
      BackgroundParses walk;
      ParseBudget::Lease l = b.Acquire(60);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(60);
    });
    WaitForWaiting(b, static_cast<size_t>(i) + 1);
  }
  {
    ParseBudget::Lease fits = b.Acquire(40);  // beside the running parse: at once
    EXPECT_EQ(b.in_use(), 100u);
  }
  std::thread user([&] {
    ParseBudget::Lease l = b.Acquire(50);
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(50);
  });
  WaitForWaiting(b, 4);
  running.reset();
  user.join();
  for (std::thread& t : walkers) t.join();
  EXPECT_EQ(order, (std::vector<int>{50, 60, 60, 60}));
  EXPECT_EQ(b.in_use(), 0u);
}

}  // namespace
}  // namespace quillon::symbols
