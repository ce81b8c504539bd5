#include "core/console/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "core/testing/scratch_dir.h"

namespace quillon::console {
namespace {

using Lines = std::vector<std::string>;

TEST(TailStart, SliceFromMinusCount) {
  struct Case {
    size_t n;
    long long count;
    size_t start;
  } cases[] = {
      {5, 2, 3}, {5, 0, 0}, {5, 7, 0},  {5, -2, 2},        {5, -5, 5},        {5, -9, 5},
      {5, 1, 4}, {0, 3, 0}, {0, -3, 0}, {5, LLONG_MAX, 0}, {5, LLONG_MIN, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(TailStart(c.n, c.count), c.start) << c.n << " " << c.count;
}

TEST(ReadLogTail, SelectsLinesAndCountsAll) {
  test::ScratchDir dir;
  dir.Write("server.log", "1\n2\n3\n4\n5\n");
  struct Case {
    long long count;
    Lines want;
  } cases[] = {
      {2, {"4", "5"}},
      {0, {"1", "2", "3", "4", "5"}},
      {7, {"1", "2", "3", "4", "5"}},
      {-2, {"3", "4", "5"}},
      {1, {"5"}},
      {-5, {}},
  };
  for (const Case& c : cases) {
    Result<LogTail> tail = ReadLogTail(dir.Sub("server.log"), c.count);
    ASSERT_TRUE(tail.ok()) << tail.status().message();
    EXPECT_EQ(tail->lines, c.want) << c.count;
    EXPECT_EQ(tail->total, 5u);
  }
}

TEST(ReadLogTail, KeepsBlankLinesAndBlanksAndRedacts) {
  test::ScratchDir dir;
  dir.Write("server.log", "clone https://me:pw@github.com/x\r\n\n  word  ");
  Result<LogTail> tail = ReadLogTail(dir.Sub("server.log"), 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->lines, (Lines{"clone https://***@github.com/x", "", "  word  "}));
  EXPECT_EQ(tail->total, 3u);
}

TEST(ReadLogTail, EmptyMissingAndUnreadable) {
  test::ScratchDir dir;
  dir.Write("empty.log", "");
  Result<LogTail> empty = ReadLogTail(dir.Sub("empty.log"), 100);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->lines.empty());
  EXPECT_EQ(empty->total, 0u);

  EXPECT_EQ(ReadLogTail(dir.Sub("none.log"), 1).status().code(), StatusCode::kNotFound);

  ASSERT_EQ(mkdir(dir.Sub("folder.log").c_str(), 0700), 0);
  Result<LogTail> folder = ReadLogTail(dir.Sub("folder.log"), 1);
  EXPECT_EQ(folder.status().code(), StatusCode::kIoError);
  EXPECT_EQ(folder.status().message(),
            "[Errno 21] Is a directory: '" + dir.Sub("folder.log") + "'");

  ASSERT_EQ(mkfifo(dir.Sub("fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(ReadLogTail(dir.Sub("fifo.log"), 1).status().code(), StatusCode::kIoError);
}

// Only the newest `window` bytes are read, from the first line start in
// them; what was left out is counted.
TEST(ReadLogTail, ReadsOnlyTheNewestWindowFromALineStart) {
  test::ScratchDir dir;
  dir.Write("server.log", "first line\nsecond\nthird\n");
  struct Case {
    size_t window;
    Lines want;
    unsigned long long dropped_bytes;
  } cases[] = {
      {10, {"third"}, 18},            // lands inside "second": its rest is left out too
      {13, {"second", "third"}, 11},  // lands on a line start
      {100, {"first line", "second", "third"}, 0},
  };
  for (const Case& c : cases) {
    TailLimits limits;
    limits.window = c.window;
    Result<LogTail> tail = ReadLogTail(dir.Sub("server.log"), 0, limits);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->lines, c.want) << c.window;
    EXPECT_EQ(tail->total, c.want.size());
    EXPECT_EQ(tail->dropped_bytes, c.dropped_bytes) << c.window;
    EXPECT_EQ(tail->dropped, 0u);
  }
}

// The reply's page holds the newest selected lines (each counted as JSON
// text with a comma); one larger than the page goes alone.
TEST(ReadLogTail, ThePageKeepsTheNewestSelectedLines) {
  test::ScratchDir dir;
  std::string text;
  for (int i = 0; i < 10; ++i) text += "ln " + std::to_string(i) + "\n";  // 7 bytes as JSON
  dir.Write("server.log", text);
  struct Case {
    long long count;
    size_t page;
    Lines want;
    size_t dropped;
  } cases[] = {
      {0, 20, {"ln 8", "ln 9"}, 8}, {5, 20, {"ln 8", "ln 9"}, 3}, {-7, 20, {"ln 8", "ln 9"}, 1},
      {1, 20, {"ln 9"}, 0},         {0, 3, {"ln 9"}, 9},          {0, 1 << 20, {}, 0},
  };
  for (const Case& c : cases) {
    TailLimits limits;
    limits.page = c.page;
    Result<LogTail> tail = ReadLogTail(dir.Sub("server.log"), c.count, limits);
    ASSERT_TRUE(tail.ok());
    if (c.page < 100) {
      EXPECT_EQ(tail->lines, c.want) << c.count << " " << c.page;
    } else {
      EXPECT_EQ(tail->lines.size(), 10u);
    }
    EXPECT_EQ(tail->dropped, c.dropped) << c.count << " " << c.page;
    EXPECT_EQ(tail->total, 10u);
  }
  // Outside ASCII a character costs up to six bytes as JSON: "é" lines of
  // 2 bytes cost 2 + 6 + 1.
  dir.Write("wide.log", "\xc3\xa9\n\xc3\xa9\n\xc3\xa9\n");
  TailLimits limits;
  limits.page = 18;
  Result<LogTail> wide = ReadLogTail(dir.Sub("wide.log"), 0, limits);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->lines.size(), 2u);
  EXPECT_EQ(wide->dropped, 1u);
}

// A log without line ends: the window's part comes out in pieces of the
// line cap, the first piece (the cut line's rest) left out.
TEST(ReadLogTail, ALogWithoutLineEndsComesOutInBoundedPieces) {
  test::ScratchDir dir;
  dir.Write("server.log", std::string(4 << 20, 'x'));
  Result<LogTail> tail = ReadLogTail(dir.Sub("server.log"), 1000);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->lines.size(), 15u);
  for (const std::string& line : tail->lines) EXPECT_EQ(line.size(), 65536u);
  EXPECT_EQ(tail->dropped_bytes, (3ULL << 20) + 65536);
  EXPECT_EQ(tail->total, 15u);
}

}  // namespace
}  // namespace quillon::console
