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

TEST(LogFollower, AFifoInPlaceOfTheLogNeverBlocks) {
  test::ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.Sub("server.log").c_str(), 0600), 0);
  LogFollower f(dir.Sub("server.log"));
  f.StartAtEnd();
  EXPECT_EQ(PollAll(f), Lines{});
}

}  // namespace
}  // namespace quillon::console
