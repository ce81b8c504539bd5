#include "core/base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

#include "core/testing/scratch_dir.h"

namespace quillon {
namespace {

TEST(FileIoTest, Kinds) {
  test::ScratchDir dir;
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

TEST(FileIoTest, ReadFileUpToStopsAtTheCeiling) {
  test::ScratchDir d;
  d.Write("ten", "0123456789");
  struct stat st {};
  EXPECT_EQ(ReadFileUpTo(d.Sub("ten"), 10, &st).value_or(""), "0123456789");
  EXPECT_EQ(st.st_size, 10);
  const Result<std::string> over = ReadFileUpTo(d.Sub("ten"), 9, &st);
  EXPECT_EQ(over.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(over.status().message(), "larger than 9 bytes: '" + d.Sub("ten") + "'");
  EXPECT_EQ(ReadFileUpTo(d.Sub("absent"), 9).status().code(), StatusCode::kNotFound);
  EXPECT_EQ(ReadFileUpTo(d.Sub("ten"), std::numeric_limits<size_t>::max()).value_or(""),
            "0123456789");
}

TEST(FileIoTest, ReadProjectFileKeepsToItsBudget) {
  test::ScratchDir d;
  d.Write("at", std::string(kProjectFileBytes, 'x'));
  d.Write("over", std::string(kProjectFileBytes + 1, 'x'));
  EXPECT_EQ(ReadProjectFile(d.Sub("at")).value_or("").size(), kProjectFileBytes);
  const Result<std::string> over = ReadProjectFile(d.Sub("over"));
  EXPECT_EQ(over.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(over.status().message(), "larger than 4194304 bytes: '" + d.Sub("over") + "'");
}

TEST(FileIoTest, ReadFile) {
  test::ScratchDir d;
  std::string big(200000, 'x');
  big += std::string("\xFF\0end", 5);
  d.Write("big", big);
  d.Write("f", std::string("a\0b\xff", 4));
  d.MakeDir("dir");
  d.Link(d.Sub("f"), "link");
  ASSERT_EQ(mkfifo(d.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    StatusCode code;
    int error_number;
    std::string bytes;
  };
  const Case cases[] = {
      {"big", StatusCode::kOk, 0, big},
      {"f", StatusCode::kOk, 0, std::string("a\0b\xff", 4)},
      {"link", StatusCode::kOk, 0, std::string("a\0b\xff", 4)},
      {"dir", StatusCode::kIoError, EISDIR, ""},
      {"fifo", StatusCode::kIoError, EINVAL, ""},  // never opened, so never blocks
      {"absent", StatusCode::kNotFound, 0, ""},
      {"f/below", StatusCode::kNotFound, 0, ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> read = ReadFile(d.Sub(c.name));
    EXPECT_EQ(read.status().code(), c.code) << c.name;
    EXPECT_EQ(read.status().error_number(), c.error_number) << c.name;
    if (read.ok()) {
      EXPECT_EQ(*read, c.bytes) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(d.Sub("absent")).status().message(),
            "[Errno 2] No such file or directory: '" + d.Sub("absent") + "'");
  EXPECT_EQ(ReadFile(d.Sub("dir")).status().message(),
            "[Errno 21] Is a directory: '" + d.Sub("dir") + "'");
}

TEST(FileIoTest, WriteWholeFileReplaces) {
  test::ScratchDir d;
  d.Write("t", "a long old content");
  ASSERT_TRUE(WriteWholeFile(d.Sub("t"), "new").ok());
  EXPECT_EQ(ReadFile(d.Sub("t")).value_or(""), "new");
  EXPECT_FALSE(WriteWholeFile(d.Sub("no/such/t"), "x").ok());
}

TEST(FileIoTest, ReadAndRewriteInPlace) {
  test::ScratchDir dir;
  dir.Write("f.txt", std::string("a\0b\r\n", 5));
  EXPECT_EQ(ReadFile(dir.Sub("f.txt")).value_or(""), std::string("a\0b\r\n", 5));
  chmod(dir.Sub("f.txt").c_str(), 0750);
  ASSERT_TRUE(WriteWholeFile(dir.Sub("f.txt"), "xy", WriteMode::kExistingOnly).ok());
  EXPECT_EQ(ReadFile(dir.Sub("f.txt")).value_or(""), "xy");
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(FileIoTest, ReplaceFileAtomicallyRefusesAnEmptyPath) {
  for (const std::string path : {"", "folder/"}) {
    const Status refused = ReplaceFileAtomically(path, "x", 0600);
    EXPECT_EQ(refused.code(), StatusCode::kInvalidArgument) << path;
    EXPECT_EQ(refused.message(), "no file path to write");
  }
}

TEST(FileIoTest, ReplaceFileAtomically) {
  test::ScratchDir dir;
  dir.Write("f", "old");
  ASSERT_TRUE(ReplaceFileAtomically(dir.Sub("f"), "new", 0600).ok());
  EXPECT_EQ(ReadFile(dir.Sub("f")).value_or(""), "new");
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

TEST(FileIoTest, AppendToPrivateFile) {
  test::ScratchDir dir;
  const std::string path = dir.Sub("kept");
  ASSERT_TRUE(AppendToPrivateFile(path, "a\n", 8).ok());
  ASSERT_TRUE(AppendToPrivateFile(path, "bc\n", 8).ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Past the budget: refused whole, the file as it was.
  const Status full = AppendToPrivateFile(path, "defg", 8);
  EXPECT_EQ(full.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(full.message(), "would grow past 8 bytes: '" + path + "'");
  ASSERT_TRUE(AppendToPrivateFile(path, "d\n", 8).ok());  // exactly up to it
  EXPECT_EQ(ReadFile(path).value_or(""), "a\nbc\nd\n");
  // One that others may read is narrowed.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(AppendToPrivateFile(path, "", 8).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted in its place is not followed; a FIFO is not waited on.
  dir.Write("target", "t");
  dir.Link(dir.Sub("target"), "link");
  EXPECT_EQ(AppendToPrivateFile(dir.Sub("link"), "x", 8).error_number(), ELOOP);
  EXPECT_EQ(ReadFile(dir.Sub("target")).value_or(""), "t");
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(AppendToPrivateFile(dir.Sub("fifo"), "x", 8).ok());
  EXPECT_EQ(AppendToPrivateFile(dir.path(), "x", 8).error_number(), EISDIR);
  // A hard link is neither written nor narrowed.
  dir.Write("other", "o");
  chmod(dir.Sub("other").c_str(), 0644);
  ASSERT_EQ(link(dir.Sub("other").c_str(), dir.Sub("hard").c_str()), 0);
  EXPECT_EQ(AppendToPrivateFile(dir.Sub("hard"), "x", 8).message(),
            "has another name (a hard link), not written: '" + dir.Sub("hard") + "'");
  EXPECT_EQ(ReadFile(dir.Sub("other")).value_or(""), "o");
  ASSERT_EQ(stat(dir.Sub("other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileIoTest, Failures) {
  test::ScratchDir dir;
  const Status write =
      WriteWholeFile(dir.Sub("missing"), "x", WriteMode::kExistingOnly);  // never creates a file
  EXPECT_EQ(write.message(), "[Errno 2] No such file or directory: '" + dir.Sub("missing") + "'");
  EXPECT_FALSE(IsRegularFile(dir.Sub("missing")));
  EXPECT_FALSE(IsRegularFile(dir.path()));
}

// The lock holds across holders that opened it apart (as two processes
// do): the second waits until the first lets go.
TEST(FileIoTest, FileLockMakesASecondHolderWait) {
  test::ScratchDir dir;
  const std::string path = dir.Sub("config.json");
  auto first = std::make_unique<FileLock>();
  ASSERT_TRUE(first->Lock(path).ok());
  EXPECT_TRUE(first->held());
  std::atomic<bool> taken{false};
  std::thread second([&] {
    FileLock lock;
    EXPECT_TRUE(lock.Lock(path).ok());
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  first.reset();
  second.join();
  EXPECT_TRUE(taken.load());
  struct stat st {};
  ASSERT_EQ(lstat((path + ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(IsRegularFile(path));  // the guarded file itself is not made
}

TEST(FileIoTest, FileLockRefusesALinkOrAFolderInItsPlace) {
  test::ScratchDir dir;
  dir.Write("target", "");
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), dir.Sub("linked.lock").c_str()), 0);
  dir.MakeDir("folder.lock");
  FileLock linked;
  EXPECT_EQ(linked.Lock(dir.Sub("linked")).error_number(), ELOOP);
  FileLock folder;
  EXPECT_FALSE(folder.Lock(dir.Sub("folder")).ok());
  EXPECT_FALSE(linked.held() || folder.held());
  FileLock missing;
  EXPECT_EQ(missing.Lock(dir.Sub("gone/config.json")).error_number(), ENOENT);
}

}  // namespace
}  // namespace quillon
