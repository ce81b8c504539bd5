#include "core/testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets TMPDIR for one test and puts the old value back.
class TmpDirOverride {
 public:
  explicit TmpDirOverride(const std::string& value) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ScratchDirTest, WritesBelowACanonicalFolderAndRemovesAllOfIt) {
  std::string path;
  {
    const ScratchDir dir;
    path = dir.path();
    EXPECT_EQ(fs::canonical(path).string(), path);
    dir.MakeDir("a/b");
    dir.Write("a/b/f", "one");
    dir.Write("a/b/f", "two");
    dir.Append("a/b/f", "+");
    dir.Append("g", "new");
    dir.Link("a/b/f", "l");
    EXPECT_EQ(ReadAll(dir.Sub("a/b/f")), "two+");
    EXPECT_EQ(ReadAll(dir.Sub("g")), "new");
    EXPECT_EQ(ReadAll(dir.Sub("l")), "two+");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(ScratchDirTest, RemovalLeavesWhatALinkInsidePointsAt) {
  const ScratchDir outside;
  outside.Write("keep", "x");
  {
    const ScratchDir dir;
    dir.Link(outside.path(), "out");
  }
  EXPECT_EQ(ReadAll(outside.Sub("keep")), "x");
}

TEST(ScratchDirTest, AFolderThatCannotBeMadeThrowsInsteadOfAnEmptyPath) {
  // /proc is a folder where nothing can be made.
  const TmpDirOverride tmp("/proc");
  EXPECT_THROW(ScratchDir(), std::system_error);
}

}  // namespace
}  // namespace quillon::test
