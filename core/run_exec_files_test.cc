#include "core/run_exec_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/test_util.h"

namespace quillon {
namespace {

TEST(RunExecFilesTest, ReadRegularFile) {
  ScratchDir d;
  d.Write("f", std::string("a\0b\xff", 4));
  d.MakeDir("dir");
  d.Link(d.Sub("f"), "link");
  ASSERT_EQ(mkfifo(d.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    ReadResult want;
    std::string bytes;
  };
  const Case cases[] = {
      {"f", ReadResult::kRead, std::string("a\0b\xff", 4)},
      {"link", ReadResult::kRead, std::string("a\0b\xff", 4)},
      {"dir", ReadResult::kMissing, ""},
      {"fifo", ReadResult::kMissing, ""},  // never opened, so never blocks
      {"absent", ReadResult::kMissing, ""},
  };
  for (const Case& c : cases) {
    std::string bytes, error;
    EXPECT_EQ(ReadRegularFile(d.Sub(c.name), &bytes, &error), c.want) << c.name;
    if (c.want == ReadResult::kRead) {
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
  }
}

TEST(RunExecFilesTest, WriteWholeFileReplaces) {
  ScratchDir d;
  d.Write("t", "a long old content");
  ASSERT_TRUE(WriteWholeFile(d.Sub("t"), "new").ok());
  std::string bytes, error;
  ASSERT_EQ(ReadRegularFile(d.Sub("t"), &bytes, &error), ReadResult::kRead);
  EXPECT_EQ(bytes, "new");
  EXPECT_FALSE(WriteWholeFile(d.Sub("no/such/t"), "x").ok());
}

}  // namespace
}  // namespace quillon
