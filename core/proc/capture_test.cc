#include "core/proc/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proc/spawn.h"

namespace quillon::proc {
namespace {

using Keep = OutputBudget::Keep;
using Past = OutputBudget::Past;

TEST(StreamCaptureTest, KeepsTheHeadOrTheTailWithinTheBudget) {
  struct Case {
    OutputBudget budget;
    std::vector<std::string> pieces;
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {{5}, {"abc"}, "abc", false},
      {{5}, {"abc", "de"}, "abcde", false},
      {{5}, {"abc", "def", "ghi"}, "abcde", true},
      {{5}, {"abcdefgh"}, "abcde", true},
      {{0}, {"abc"}, "", true},
      {{0}, {}, "", false},
      {{5, Keep::kTail}, {"abc"}, "abc", false},
      {{5, Keep::kTail}, {"abc", "de"}, "abcde", false},
      {{5, Keep::kTail}, {"abc", "def", "ghi"}, "efghi", true},
      {{5, Keep::kTail}, {"abcdefgh"}, "defgh", true},
      {{5, Keep::kTail},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       "hijkl",
       true},
      {{5, Keep::kTail}, {"abcdefgh", "xy"}, "fghxy", true},
      {{0, Keep::kTail}, {"abc"}, "", true},
  };
  for (const Case& c : cases) {
    StreamCapture capture(c.budget);
    size_t total = 0;
    for (const std::string& piece : c.pieces) {
      capture.Append(piece);
      total += piece.size();
    }
    EXPECT_EQ(capture.cut(), c.cut) << c.kept;
    EXPECT_EQ(capture.total(), total) << c.kept;
    EXPECT_EQ(capture.Take(), c.kept);
  }
}

TEST(StreamCaptureTest, ATailNeverHoldsMoreThanTwiceItsBudget) {
  StreamCapture capture({1000, Keep::kTail});
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const std::string piece = std::to_string(i) + "\n";
    capture.Append(piece);
    expected += piece;
  }
  EXPECT_TRUE(capture.cut());
  EXPECT_EQ(capture.Take(), expected.substr(expected.size() - 1000));
}

TEST(StreamCaptureTest, ReadingStopsAtTheBudgetOnlyWhenItEndsTheRun) {
  for (const Past past : {Past::kDrain, Past::kEnd}) {
    Pipe pipe;
    ASSERT_TRUE(pipe.Open());
    fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK);
    const std::string data(10000, 'x');
    ASSERT_EQ(write(pipe.write_end.get(), data.data(), data.size()), 10000);
    StreamCapture capture({100, Keep::kHead, past});
    EXPECT_TRUE(capture.ReadFrom(&pipe.read_end));
    EXPECT_TRUE(capture.cut());
    EXPECT_EQ(capture.wants_end(), past == Past::kEnd);
    // Drained to the end of what was there, or stopped at the first read.
    EXPECT_EQ(capture.total(), 10000u);
    pipe.write_end.Reset();
    EXPECT_EQ(capture.ReadFrom(&pipe.read_end), past == Past::kEnd);
    EXPECT_EQ(capture.Take(), std::string(100, 'x'));
  }
}

}  // namespace
}  // namespace quillon::proc
