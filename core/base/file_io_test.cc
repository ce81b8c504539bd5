#include "core/base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "core/base/test_util.h"

namespace quillon {
namespace {


TEST(FileIoTest, ReadsWholeFilesOnly) {
  ScratchDir dir;
  std::string big(200000, 'x');
  big += "\xFF\0end";
  dir.Write("big", big);
  dir.MakeDir("folder");
  EXPECT_EQ(ReadFileBytes(dir.Sub("big")), std::optional<std::string>(big));
  EXPECT_EQ(ReadFileBytes(dir.Sub("folder")), std::nullopt);
  EXPECT_EQ(ReadFileBytes(dir.Sub("missing")), std::nullopt);
}

TEST(FileIoTest, Kinds) {
  ScratchDir dir;
  dir.Write("f", "x");
  dir.MakeDir("d");
  dir.Link(dir.Sub("f"), "link");
  EXPECT_TRUE(IsRegularFile(dir.Sub("f")));
  EXPECT_TRUE(IsRegularFile(dir.Sub("link")));
  EXPECT_FALSE(IsRegularFile(dir.Sub("d")));
  EXPECT_TRUE(IsDirectory(dir.Sub("d")));
  EXPECT_FALSE(IsDirectory(dir.Sub("f")));
  EXPECT_FALSE(IsRegularFile(dir.Sub("none")));
}


TEST(FileIoTest, ReadRegularFile) {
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

TEST(FileIoTest, WriteWholeFileReplaces) {
  ScratchDir d;
  d.Write("t", "a long old content");
  ASSERT_TRUE(WriteWholeFile(d.Sub("t"), "new").ok());
  std::string bytes, error;
  ASSERT_EQ(ReadRegularFile(d.Sub("t"), &bytes, &error), ReadResult::kRead);
  EXPECT_EQ(bytes, "new");
  EXPECT_FALSE(WriteWholeFile(d.Sub("no/such/t"), "x").ok());
}


TEST(FileIoTest, ReadAndRewriteInPlace) {
  ScratchDir dir;
  dir.Write("f.txt", std::string("a\0b\r\n", 5));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(dir.Sub("f.txt"), &bytes).ok());
  EXPECT_EQ(bytes, std::string("a\0b\r\n", 5));
  chmod(dir.Sub("f.txt").c_str(), 0750);
  ASSERT_TRUE(WriteWholeFile(dir.Sub("f.txt"), "xy", WriteMode::kExistingOnly).ok());
  ASSERT_TRUE(ReadWholeFile(dir.Sub("f.txt"), &bytes).ok());
  EXPECT_EQ(bytes, "xy");
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(FileIoTest, ReplaceFileAtomically) {
  ScratchDir dir;
  dir.Write("f", "old");
  ASSERT_TRUE(ReplaceFileAtomically(dir.Sub("f"), "new", 0600).ok());
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(dir.Sub("f"), &bytes).ok());
  EXPECT_EQ(bytes, "new");
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the way: the rename fails, and neither it nor a temporary
  // file is left changed behind.
  dir.MakeDir("d/inside");
  const Status failed = ReplaceFileAtomically(dir.Sub("d"), "x", 0644);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(IsDirectory(dir.Sub("d/inside")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_FALSE(ReplaceFileAtomically(dir.Sub("no/such/folder/f"), "x", 0644).ok());
}

TEST(FileIoTest, Failures) {
  ScratchDir dir;
  std::string bytes;
  int error_number = 0;
  EXPECT_FALSE(ReadWholeFile(dir.Sub("missing"), &bytes, &error_number).ok());
  EXPECT_EQ(error_number, ENOENT);
  const Status write = WriteWholeFile(dir.Sub("missing"), "x", WriteMode::kExistingOnly);  // never creates a file
  EXPECT_EQ(write.message(), "[Errno 2] No such file or directory: '" + dir.Sub("missing") + "'");
  EXPECT_FALSE(IsRegularFile(dir.Sub("missing")));
  EXPECT_FALSE(IsRegularFile(dir.path()));
}

}  // namespace
}  // namespace quillon
