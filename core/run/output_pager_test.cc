#include "core/run/output_pager.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace quillon::run {
namespace {

TEST(OutputPagerTest, SliceStartFollowsPython) {
  const struct {
    long long since, length, want;
  } cases[] = {
      {0, 5, 0},  {3, 5, 3},  {9, 5, 9},  {-2, 5, 3},
      {-5, 5, 0}, {-9, 5, 0}, {-1, 0, 0}, {LLONG_MIN, 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SliceStart(c.since, c.length), c.want) << c.since << " of " << c.length;
  }
}

// A host list that keeps only positions >= first of `length` items, each of
// `item_bytes`; reads the pager's way and returns the positions taken.
struct FakeList {
  long long first = 0;
  long long length = 0;

  std::vector<long long> Page(OutputPager& pager, size_t item_bytes, long long* dropped) {
    std::vector<long long> taken;
    for (auto range = pager.Ask(length); !range.empty(); range = pager.Ask(length)) {
      const long long kept_from = std::max(range.begin, first);
      *dropped += pager.Answered(range, range.end - kept_from);
      for (long long pos = kept_from; pos < range.end; ++pos) {
        if (!pager.Fits(item_bytes)) return taken;
        EXPECT_EQ(pager.next(), pos);
        taken.push_back(pos);
        pager.Took(item_bytes);
      }
    }
    return taken;
  }
};

TEST(OutputPagerTest, ReadsEverythingInBatchesWithinTheBudget) {
  FakeList list{0, 1000};
  OutputPager pager(0, 100 * 10);
  long long dropped = 0;
  std::vector<long long> all;
  for (int page = 0; page < 20 && pager.next() < list.length; ++page) {
    pager.NewPage();
    const auto taken = list.Page(pager, 10, &dropped);
    EXPECT_LE(taken.size(), 100u);
    EXPECT_LE(pager.used(), 1000u);
    all.insert(all.end(), taken.begin(), taken.end());
  }
  ASSERT_EQ(all.size(), 1000u);
  for (long long i = 0; i < 1000; ++i) EXPECT_EQ(all[i], i);
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(pager.Ask(list.length).empty());
}

TEST(OutputPagerTest, FirstItemOfAPageAlwaysJoins) {
  OutputPager pager(0, 10);
  FakeList list{0, 3};
  long long dropped = 0;
  EXPECT_EQ(list.Page(pager, 50, &dropped), std::vector<long long>{0});
  EXPECT_TRUE(pager.full());
  EXPECT_TRUE(pager.Ask(3).empty());
  pager.NewPage();
  EXPECT_EQ(list.Page(pager, 50, &dropped), std::vector<long long>{1});
}

TEST(OutputPagerTest, DroppedItemsAreCountedAndSkipped) {
  FakeList list{700, 1000};
  OutputPager pager(10, 1 << 20);
  long long dropped = 0;
  const auto taken = list.Page(pager, 1, &dropped);
  EXPECT_EQ(dropped, 690);
  ASSERT_EQ(taken.size(), 300u);
  EXPECT_EQ(taken.front(), 700);
  EXPECT_EQ(pager.next(), 1000);
}

TEST(OutputPagerTest, NegativeSinceResolvesAtTheFirstLook) {
  OutputPager pager(-2, 1 << 20);
  FakeList list{0, 5};
  long long dropped = 0;
  EXPECT_EQ(list.Page(pager, 1, &dropped), (std::vector<long long>{3, 4}));
  list.length = 7;  // later items come from where the reader is, not from the end again
  EXPECT_EQ(list.Page(pager, 1, &dropped), (std::vector<long long>{5, 6}));
}

TEST(OutputPagerTest, SincePastTheEndWaitsThere) {
  OutputPager pager(9, 1 << 20);
  FakeList list{0, 5};
  long long dropped = 0;
  EXPECT_TRUE(list.Page(pager, 1, &dropped).empty());
  EXPECT_EQ(pager.next(), 9);
  list.length = 11;
  EXPECT_EQ(list.Page(pager, 1, &dropped), (std::vector<long long>{9, 10}));
}

TEST(OutputPagerTest, OddAnswersStayWithinTheAskedRange) {
  OutputPager more(0, 1 << 20);
  EXPECT_EQ(more.Answered(more.Ask(10), 50), 0);
  EXPECT_EQ(more.next(), 0);
  OutputPager none(0, 1 << 20);
  EXPECT_EQ(none.Answered(none.Ask(10), -3), 10);
  EXPECT_EQ(none.next(), 10);
}

}  // namespace
}  // namespace quillon::run
