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

}  // namespace
}  // namespace quillon::console
