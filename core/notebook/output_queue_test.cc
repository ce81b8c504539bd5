#include "core/notebook/output_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace quillon::notebook {
namespace {

using std::chrono::milliseconds;

OutputItem Line(std::string text) { return {Stream::kStdout, std::move(text)}; }

// Pushes `count` copies of `text` on a thread of its own.
class Pusher {
 public:
  Pusher(OutputQueue& queue, const std::string& text, int count)
      : thread_([this, &queue, text, count] {
          for (int i = 0; i < count; ++i) {
            if (!queue.Push(Line(text))) break;
            ++pushed;
          }
          finished = true;
        }) {}
  ~Pusher() { thread_.join(); }
  // Waits until the pusher stops making progress. A thread not yet
  // scheduled has made none either: its first push (or its end) is waited
  // for first, so a loaded machine does not read "no progress" as settled.
  int Settle() {
    for (int i = 0; i < 1000 && pushed.load() == 0 && !finished.load(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    int last = -1;
    while (last != pushed.load()) {
      last = pushed.load();
      std::this_thread::sleep_for(milliseconds(30));
    }
    return last;
  }
  std::atomic<int> pushed{0};
  std::atomic<bool> finished{false};

 private:
  std::thread thread_;
};

TEST(OutputQueueTest, ALineCostsItsBookkeepingNotJustItsText) {
  const size_t blank = OutputQueue::Cost(Line("\n"));
  EXPECT_GE(blank, sizeof(OutputItem));
  const size_t long_line = OutputQueue::Cost(Line(std::string(1000, 'x')));
  EXPECT_GE(long_line, sizeof(OutputItem) + 1000);
  EXPECT_LT(long_line, sizeof(OutputItem) + 1100);
  OutputQueue queue;
  queue.Push(Line("\n"));
  queue.Push(Line(std::string(1000, 'x')));
  EXPECT_EQ(queue.bytes(), blank + long_line);
  queue.TakeAll();
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(OutputQueueTest, AFullQueueHoldsItsReaderBackAndLosesNothing) {
  const size_t cost = OutputQueue::Cost(Line("\n"));
  OutputQueue queue(cost * 100);
  Pusher pusher(queue, "\n", 1000);
  EXPECT_EQ(pusher.Settle(), 100);
  EXPECT_FALSE(pusher.finished);
  EXPECT_LE(queue.bytes(), cost * 100);
  size_t taken = 0;
  while (taken < 1000) {
    taken += queue.Take(7).size();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(taken, 1000u);
  EXPECT_EQ(queue.pushed(), 1000u);
}

TEST(OutputQueueTest, QueuesShareOneBudgetBeyondTheirReserve) {
  const std::string text(1000, 'x');
  const size_t cost = OutputQueue::Cost(Line(text));
  auto budget = std::make_shared<OutputBudget>(kAlwaysRoom * 3);
  OutputQueue a(kAlwaysRoom * 10, budget), b(kAlwaysRoom * 10, budget), c(kAlwaysRoom * 10, budget);
  {
    Pusher pa(a, text, 100000), pb(b, text, 100000);
    pa.Settle();
    pb.Settle();
    // At most the shared budget and each queue's reserve.
    EXPECT_LE(budget->used(), kAlwaysRoom * 3 + 2 * kAlwaysRoom + cost);
    EXPECT_GE(budget->used(), kAlwaysRoom * 3 - cost);
    // A third queue, read by someone, still gets its reserve while the
    // other two are full.
    Pusher pc(c, text, 50);
    pc.Settle();
    EXPECT_EQ(pc.pushed, 50);
    EXPECT_EQ(c.TakeAll().size(), 50u);
    EXPECT_LE(budget->used(), kAlwaysRoom * 3 + 2 * kAlwaysRoom + cost);
    // Raising the budget lets the held readers go on.
    const int before = pa.pushed + pb.pushed;
    budget->set_limit(kAlwaysRoom * 6);
    pa.Settle();
    pb.Settle();
    EXPECT_GT(pa.pushed + pb.pushed, before);
    a.Close();
    b.Close();
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST(OutputQueueTest, ClosingLetsAHeldReaderGoAndKeepsNothing) {
  auto budget = std::make_shared<OutputBudget>();
  OutputQueue queue(OutputQueue::Cost(Line("\n")) * 10, budget);
  Pusher pusher(queue, "\n", 1000);
  EXPECT_EQ(pusher.Settle(), 10);
  queue.Close();
  while (!pusher.finished) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(queue.Push(Line("late\n")));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(budget->used(), 0u);
}

TEST(OutputQueueTest, ALineLargerThanTheLimitStillPassesAlone) {
  OutputQueue queue(100);
  EXPECT_TRUE(queue.Push(Line(std::string(5000, 'y'))));
  EXPECT_EQ(queue.TakeAll().size(), 1u);
}

TEST(OutputQueueTest, TakeIsBoundedAndNumbersItems) {
  OutputQueue queue;
  for (int i = 0; i < 10; ++i) queue.Push(Line(std::string(100, static_cast<char>('a' + i))));
  uint64_t first = 99;
  std::vector<OutputItem> items = queue.Take(100, 250, &first);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(items.size(), 2u);
  items = queue.Take(3, kNoLimit, &first);
  EXPECT_EQ(first, 2u);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text[0], 'c');
  items = queue.Take(1, 10, &first);  // one item always comes, whatever its size
  EXPECT_EQ(items.size(), 1u);
  queue.Drain();
  EXPECT_EQ(queue.pushed(), 10u);
  queue.Push(Line("z"));
  queue.Take(1, kNoLimit, &first);
  EXPECT_EQ(first, 10u);
}

bool Woken(WakePipe& pipe) {
  pollfd p{pipe.fd(), POLLIN, 0};
  const bool readable = poll(&p, 1, 0) == 1;
  pipe.Clear();
  return readable;
}

TEST(OutputQueueTest, EveryChangeAWaiterWakesForWakesThePipe) {
  OutputQueue queue;
  std::shared_ptr<WakePipe> pipe = WakePipe::Open();
  ASSERT_NE(pipe, nullptr);
  queue.Push(Line("before\n"));
  EXPECT_FALSE(Woken(*pipe));  // not watched yet
  queue.WakeOnChange(pipe);
  queue.TakeAll();
  EXPECT_FALSE(Woken(*pipe));  // taking is no news
  queue.Push(Line("a\n"));
  EXPECT_TRUE(Woken(*pipe));
  std::vector<OutputItem> items{Line("b\n"), Line("c\n")};
  queue.PushAll(&items);
  EXPECT_TRUE(Woken(*pipe));
  queue.ReaderDone(Stream::kStderr);
  EXPECT_TRUE(Woken(*pipe));
  queue.Close();
  EXPECT_TRUE(Woken(*pipe));
}

TEST(OutputQueueTest, APipeNobodyElseHoldsIsLetGo) {
  OutputQueue queue;
  std::shared_ptr<WakePipe> first = WakePipe::Open();
  std::shared_ptr<WakePipe> second = WakePipe::Open();
  ASSERT_TRUE(first && second);
  queue.WakeOnChange(first);
  queue.WakeOnChange(second);  // the next watcher replaces the last
  queue.Push(Line("a\n"));
  EXPECT_FALSE(Woken(*first));
  EXPECT_TRUE(Woken(*second));
  std::weak_ptr<WakePipe> gone = second;
  second.reset();
  EXPECT_TRUE(gone.expired());
  queue.Push(Line("b\n"));  // nothing to wake, nothing kept alive
}

TEST(OutputQueueTest, DropThroughDiscardsUpToAnEndAndKeepsWhatFollows) {
  const OutputItem end_a{Stream::kStderr, "A", Piece::kCellEnd};
  const OutputItem end_b{Stream::kStderr, "B", Piece::kCellEnd};
  OutputQueue queue;
  queue.Push(Line("a1\n"));
  EXPECT_FALSE(queue.DropThrough("B"));  // not there yet: what was there goes
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  queue.Push(end_a);
  queue.Push(Line("b1\n"));
  queue.Push(end_b);
  queue.Push(Line("after\n"));
  EXPECT_EQ(queue.last_taken_marker(), "");
  EXPECT_TRUE(queue.DropThrough("B"));
  EXPECT_EQ(queue.last_taken_marker(), "B");
  const std::vector<OutputItem> rest = queue.TakeAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text, "after\n");
  EXPECT_EQ(queue.bytes(), 0u);
  // Take remembers the ends it hands out too.
  queue.Push(end_a);
  queue.TakeAll();
  EXPECT_EQ(queue.last_taken_marker(), "A");
}

}  // namespace
}  // namespace quillon::notebook
