#include "core/base/byte_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quillon {
namespace {

// Sixteen requests that each want the whole budget, and some that want
// little, at once: together they never hold more than the budget, and
// every one gets its turn.
TEST(ByteGateTest, SixteenAtOnceStayWithinTheBudget) {
  ByteGate gate(64);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  threads.reserve(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ByteGate::Hold hold = gate.Take(i % 4 == 0 ? 1000 : 64 / (i % 4 + 1));
      EXPECT_LE(gate.held(), 64u);
      std::this_thread::yield();
      ++done;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done, 16);
  EXPECT_LE(gate.peak(), 64u);
  EXPECT_EQ(gate.held(), 0u);
}

TEST(ByteGateTest, AHoldGivesBackWhenItEndsOrMoves) {
  ByteGate gate(10);
  {
    ByteGate::Hold a = gate.Take(4);
    EXPECT_EQ(a.bytes(), 4u);
    ByteGate::Hold b = std::move(a);
    EXPECT_EQ(gate.held(), 4u);
    b = ByteGate::Hold();  // the 4 go back
    EXPECT_EQ(gate.held(), 0u);
    b = gate.Take(25);  // at most the capacity
    EXPECT_EQ(b.bytes(), 10u);
    EXPECT_EQ(gate.held(), 10u);
  }
  EXPECT_EQ(gate.held(), 0u);
}

// A listing with nothing to read (no conflicted file) answers at once: it
// queued behind every listing that waited for the whole budget.
TEST(ByteGateTest, ATakeOfNothingNeverWaitsBehindOthers) {
  ByteGate gate(10);
  ByteGate::Hold all = gate.Take(10);
  std::thread large([&] { ByteGate::Hold h = gate.Take(10); });
  while (gate.waiting() == 0) std::this_thread::yield();
  std::future<size_t> none = std::async(std::launch::async, [&] { return gate.Take(0).bytes(); });
  const bool answered = none.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  all = ByteGate::Hold();
  large.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(none.get(), 0u);
  EXPECT_EQ(gate.held(), 0u);
}

TEST(ByteGateTest, ATryTakeNeverWaitsAndAddedHoldsGiveBackTogether) {
  ByteGate gate(100);
  ByteGate::Hold first = gate.Take(70);
  EXPECT_EQ(gate.TryTake(40).bytes(), 0u);  // only 30 left: nothing taken, no wait
  EXPECT_EQ(gate.held(), 70u);
  first.Add(gate.TryTake(30));
  EXPECT_EQ(first.bytes(), 100u);
  EXPECT_EQ(gate.held(), 100u);
  first.Add(ByteGate::Hold());
  EXPECT_EQ(first.bytes(), 100u);
  first = ByteGate::Hold();
  EXPECT_EQ(gate.held(), 0u);
}

}  // namespace
}  // namespace quillon
