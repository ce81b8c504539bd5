#include "core/console/log_follow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/scratch_dir.h"

namespace quillon::console {
namespace {

using Lines = std::vector<std::string>;

Lines PollAll(LogFollower& f) {
  Lines out;
  while (f.Poll(&out)) {
  }
  return out;
}

TEST(LogFollower, SendsOnlyWhatIsAppendedAfterTheStart) {
  test::ScratchDir dir;
  dir.Write("server.log", "old 1\nold 2\n");
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  EXPECT_EQ(PollAll(f), Lines{});
  dir.Append("server.log", "new 1\nnew 2\n");
  EXPECT_EQ(PollAll(f), (Lines{"new 1", "new 2"}));
  EXPECT_EQ(PollAll(f), Lines{});  // nothing sent twice
  dir.Append("server.log", "new 3\n");
  EXPECT_EQ(PollAll(f), (Lines{"new 3"}));
}

TEST(LogFollower, HoldsAPartialLineAndAMultiByteCharacterAcrossPolls) {
  test::ScratchDir dir;
  dir.Write("server.log", "");
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  dir.Append("server.log", "caf\xc3");
  EXPECT_EQ(PollAll(f), Lines{});
  dir.Append("server.log", "\xa9 ok\nnext");
  EXPECT_EQ(PollAll(f), (Lines{"caf\xc3\xa9 ok"}));
  dir.Append("server.log", " line\n");
  EXPECT_EQ(PollAll(f), (Lines{"next line"}));
}

TEST(LogFollower, StartsOverAfterTruncation) {
  test::ScratchDir dir;
  dir.Write("server.log", "a long first line of old content\n");
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  dir.Write("server.log", "short\n");  // truncated, then a little written
  EXPECT_EQ(PollAll(f), (Lines{"short"}));
  dir.Append("server.log", "more\n");
  EXPECT_EQ(PollAll(f), (Lines{"more"}));
}

TEST(LogFollower, FollowsARotatedFileAndFinishesTheOldOne) {
  test::ScratchDir dir;
  dir.Write("server.log", "start\n");
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  dir.Append("server.log", "late in old\nunfinished");
  ASSERT_EQ(std::rename(dir.Sub("server.log").c_str(), dir.Sub("server.log.1").c_str()), 0);
  dir.Write("server.log", "fresh 1\nfresh 2\n");
  EXPECT_EQ(PollAll(f), (Lines{"late in old", "unfinished", "fresh 1", "fresh 2"}));
  dir.Append("server.log.1", "never read\n");
  dir.Append("server.log", "fresh 3\n");
  EXPECT_EQ(PollAll(f), (Lines{"fresh 3"}));
}

TEST(LogFollower, FileCreatedAfterTheStartIsReadFromItsFirstByte) {
  test::ScratchDir dir;
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  EXPECT_EQ(PollAll(f), Lines{});
  dir.Write("server.log", "first\nsecond\n");
  EXPECT_EQ(PollAll(f), (Lines{"first", "second"}));
}

TEST(LogFollower, RemovedFileThenRecreatedIsReadAgainFromTheStart) {
  test::ScratchDir dir;
  dir.Write("server.log", "x\n");
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  ASSERT_EQ(unlink(dir.Sub("server.log").c_str()), 0);
  EXPECT_EQ(PollAll(f), Lines{});
  dir.Write("server.log", "again\n");
  EXPECT_EQ(PollAll(f), (Lines{"again"}));
}

TEST(LogFollower, ReadsALargeAppendInBoundedSteps) {
  test::ScratchDir dir;
  dir.Write("server.log", "");
  LogFollower::Options options;
  options.max_read = 1000;
  LogFollower f(dir.Sub("server.log"), options);
  f.StartAtEnd();
  std::string big;
  for (int i = 0; i < 500; ++i) big += "line " + std::to_string(i) + "\n";
  dir.Append("server.log", big);
  Lines out;
  EXPECT_TRUE(f.Poll(&out));  // more waiting
  EXPECT_LE(static_cast<size_t>(f.position()), 1000u);
  while (f.Poll(&out)) {
  }
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out.front(), "line 0");
  EXPECT_EQ(out.back(), "line 499");
}

// A reader that fell behind by more than max_lag bytes goes on at the
// newest max_lag of them, at a line start, and counts what it left out.
TEST(LogFollower, JumpsToTheNewestBytesWhenFallingBehind) {
  test::ScratchDir dir;
  dir.Write("server.log", "");
  LogFollower::Options options;
  options.max_read = 64;
  options.max_lag = 100;
  LogFollower f(dir.Sub("server.log"), options);
  f.StartAtEnd();
  dir.Append("server.log", "unfinished");
  Lines out;
  EXPECT_FALSE(f.Poll(&out));
  std::string big = "line\n";  // ends the held line
  for (int i = 0; i < 100; ++i) big += "line " + std::to_string(100 + i) + "\n";  // 9 bytes each
  dir.Append("server.log", big);
  const size_t size = 10 + big.size();
  out.clear();
  EXPECT_TRUE(f.Poll(&out));            // the jump alone
  EXPECT_EQ(out, Lines{"unfinished"});  // held from before the gap
  out.clear();
  while (f.Poll(&out)) {
  }
  // 100 bytes before the end lands inside "line 188\n"; the next line starts
  // the part read.
  EXPECT_EQ(out.front(), "line 189");
  EXPECT_EQ(out.back(), "line 199");
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(f.TakeSkipped(), size - 10 - 11 * 9);
  EXPECT_EQ(f.TakeSkipped(), 0u);
}

TEST(LogFollower, AJumpThatLandsOnALineStartKeepsThatLine) {
  test::ScratchDir dir;
  dir.Write("server.log", "");
  LogFollower::Options options;
  options.max_lag = 18;
  LogFollower f(dir.Sub("server.log"), options);
  f.StartAtEnd();
  dir.Append("server.log", "aaaaaaaa\nbbbbbbbb\ncccccccc\n");
  EXPECT_EQ(PollAll(f), (Lines{"bbbbbbbb", "cccccccc"}));
  EXPECT_EQ(f.TakeSkipped(), 9u);
}

// The log replaced by a link to a large sparse file: a bounded part of it
// is read, whatever its size.
TEST(LogFollower, ALargeFileInPlaceOfTheLogIsReadFromItsNewestPart) {
  test::ScratchDir dir;
  dir.Write("server.log", "old\n");
  dir.Write("huge", "");
  ASSERT_EQ(truncate(dir.Sub("huge").c_str(), 1LL << 30), 0);
  LogFollower::Options options;
  options.max_lag = 1 << 20;
  LogFollower f(dir.Sub("server.log"), options);
  f.StartAtEnd();
  ASSERT_EQ(unlink(dir.Sub("server.log").c_str()), 0);
  dir.Link(dir.Sub("huge"), "server.log");
  size_t bytes = 0;
  int polls = 0;
  for (;;) {
    Lines out;
    const bool more = f.Poll(&out);
    ++polls;
    for (const std::string& line : out) bytes += line.size();
    EXPECT_LE(out.size(), 2u);  // one read: at most two pieces of 64 KiB
    if (!more) break;
  }
  EXPECT_LE(polls, 20);
  // The jump left out all but the newest MiB, and the first 64 KiB of the
  // line it landed in (no line end anywhere); the last 64 KiB are held for
  // a line end.
  EXPECT_EQ(f.TakeSkipped(), (1ULL << 30) - (1 << 20) + 65536);
  EXPECT_EQ(bytes, size_t{(1 << 20) - 2 * 65536});
}

// What a rotated-away file still held is read in steps of max_read too.
TEST(LogFollower, FinishesARotatedFileInBoundedSteps) {
  test::ScratchDir dir;
  dir.Write("server.log", "");
  LogFollower::Options options;
  options.max_read = 100;
  LogFollower f(dir.Sub("server.log"), options);
  f.StartAtEnd();
  std::string old;
  for (int i = 0; i < 50; ++i) old += "old " + std::to_string(10 + i) + "\n";
  dir.Append("server.log", old);
  ASSERT_EQ(std::rename(dir.Sub("server.log").c_str(), dir.Sub("server.log.1").c_str()), 0);
  dir.Write("server.log", "new\n");
  Lines out;
  EXPECT_TRUE(f.Poll(&out));
  EXPECT_LE(out.size(), 15u);
  while (f.Poll(&out)) {
  }
  ASSERT_EQ(out.size(), 51u);
  EXPECT_EQ(out[49], "old 59");
  EXPECT_EQ(out[50], "new");
}

TEST(LogFollower, AFifoInPlaceOfTheLogNeverBlocks) {
  test::ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.Sub("server.log").c_str(), 0600), 0);
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  EXPECT_EQ(PollAll(f), Lines{});
}

}  // namespace
}  // namespace quillon::console
