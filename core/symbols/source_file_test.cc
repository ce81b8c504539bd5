#include "core/symbols/source_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/testing/scratch_dir.h"

namespace quillon::symbols {
namespace {

TEST(SourceFile, ReadsTextAndRefusesWhatIsNotSource) {
  test::ScratchDir d;
  d.Write("ok.py", "def f(): pass\n");
  d.Write("big.py", std::string(101, 'x'));
  d.Write("nul.py", "def f(): pass\n" + std::string(1, '\0'));
  d.Write("late_nul.py", std::string(kTextProbeBytes, 'x') + std::string(1, '\0'));
  d.MakeDir("dir.py");
  ASSERT_EQ(mkfifo(d.Sub("fifo.py").c_str(), 0600), 0);
  const size_t roomy = 2 * kTextProbeBytes;
  struct Case {
    const char* name;
    size_t limit;
    SourceOutcome outcome;
    bool stamped;
  };
  const Case cases[] = {
      {"ok.py", roomy, SourceOutcome::kRead, true},
      {"big.py", 100, SourceOutcome::kTooLarge, true},
      {"big.py", 101, SourceOutcome::kRead, true},
      {"nul.py", roomy, SourceOutcome::kNotText, true},
      {"late_nul.py", roomy, SourceOutcome::kRead, true},  // only the first block is searched
      {"dir.py", roomy, SourceOutcome::kUnreadable, false},
      {"fifo.py", roomy, SourceOutcome::kUnreadable, false},  // never opened, so never blocks
      {"absent.py", roomy, SourceOutcome::kUnreadable, false},
  };
  for (const Case& c : cases) {
    const SourceRead read = ReadSource(d.Sub(c.name), c.limit);
    EXPECT_EQ(read.outcome, c.outcome) << c.name << " " << c.limit;
    EXPECT_EQ(read.stamp.has_value(), c.stamped) << c.name;
    if (read.outcome != SourceOutcome::kRead) {
      EXPECT_EQ(read.bytes, "") << c.name;
    }
  }
  EXPECT_EQ(ReadSource(d.Sub("ok.py"), 100).bytes, "def f(): pass\n");
}

TEST(SourceFile, StampsChangeWithTheFile) {
  test::ScratchDir d;
  d.Write("a.py", "one\n");
  const std::optional<FileStamp> first = StatSource(d.Sub("a.py"));
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadSource(d.Sub("a.py"), 100).stamp, first);
  d.Write("a.py", "three\n");
  EXPECT_NE(StatSource(d.Sub("a.py")), first);
  EXPECT_FALSE(StatSource(d.path()));  // a folder has no stamp
  EXPECT_FALSE(StatSource(d.Sub("absent")));
}

TEST(SourceFile, AStampVouchesOnlyOnceItsTimesHaveSettled) {
  const int64_t second = 1000000000;
  const int64_t now = 1000 * second;
  auto stamp = [](int64_t mtime, int64_t ctime) {
    FileStamp s;
    s.mtime_ns = mtime;
    s.ctime_ns = ctime;
    return s;
  };
  struct Case {
    int64_t mtime, ctime;
    bool settled;
  };
  const Case cases[] = {
      {now - 5 * second, now - 5 * second, true},
      {now - second, now - 5 * second, false},     // modified within the window
      {now - 5 * second, now, false},              // changed (mtime put back) just now
      {now + 5 * second, now - 5 * second, true},  // a future time: any change moves it
      {now + second, now - 5 * second, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StampSettled(stamp(c.mtime, c.ctime), now, 2 * second), c.settled) << c.mtime;
  EXPECT_TRUE(StampSettled(stamp(now - 1, now - 1), now, 0));
}

}  // namespace
}  // namespace quillon::symbols
