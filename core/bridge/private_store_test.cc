#include "core/bridge/private_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/testing/scratch_dir.h"

namespace quillon::bridge {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrivateStoreTest, CreatesFolderTreeAndFileWithPrivateModes) {
  test::ScratchDir dir;
  const std::string folder = dir.Sub("home/.quillon/mirel");
  ASSERT_TRUE(WritePrivateFile(folder, "identity.json", "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(ModeOf(dir.Sub("home/.quillon")), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/identity.json"), 0600u);
  EXPECT_EQ(Slurp(folder + "/identity.json"), "{\n  \"a\": 1\n}");
  // Only the file is left behind: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(PrivateStoreTest, NarrowsAWideFolderAndRewritesAReadableFile) {
  test::ScratchDir dir;
  dir.MakeDir("mirel");
  chmod(dir.Sub("mirel").c_str(), 0755);
  dir.Write("mirel/owner.txt", "old\n");
  chmod(dir.Sub("mirel/owner.txt").c_str(), 0644);
  ASSERT_TRUE(WritePrivateFile(dir.Sub("mirel"), "owner.txt", "abc\n").ok());
  EXPECT_EQ(ModeOf(dir.Sub("mirel")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("mirel/owner.txt")), 0600u);
  EXPECT_EQ(Slurp(dir.Sub("mirel/owner.txt")), "abc\n");
}

TEST(PrivateStoreTest, ReplacesALinkAtTheFileNameWithoutWritingThroughIt) {
  test::ScratchDir dir;
  dir.MakeDir("mirel");
  dir.Write("victim", "keep");
  dir.Link(dir.Sub("victim"), "mirel/owner.txt");
  ASSERT_TRUE(WritePrivateFile(dir.Sub("mirel"), "owner.txt", "abc\n").ok());
  EXPECT_EQ(Slurp(dir.Sub("victim")), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Sub("mirel/owner.txt")));
  EXPECT_EQ(Slurp(dir.Sub("mirel/owner.txt")), "abc\n");
}

TEST(PrivateStoreTest, Refusals) {
  test::ScratchDir dir;
  dir.MakeDir("elsewhere");
  dir.Link(dir.Sub("elsewhere"), "linked");
  const Status linked = EnsurePrivateFolder(dir.Sub("linked"));
  EXPECT_EQ(linked.code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(linked.message(), "'" + dir.Sub("linked") + "' is a symbolic link, not a folder");

  dir.Write("file", "x");
  const Status not_folder = EnsurePrivateFolder(dir.Sub("file/mirel"));
  EXPECT_EQ(not_folder.code(), StatusCode::kIoError);
  EXPECT_EQ(not_folder.message(), "[Errno 20] Not a directory: '" + dir.Sub("file") + "'");

  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(WritePrivateFile(dir.Sub("ok"), bad, "x").code(), StatusCode::kInvalidArgument)
        << bad;
  }
}

}  // namespace
}  // namespace quillon::bridge

namespace quillon::bridge {
namespace {

TEST(PrivateStoreTest, IsPrivateFolder) {
  test::ScratchDir dir;
  ASSERT_TRUE(EnsurePrivateFolder(dir.Sub("mine")).ok());
  EXPECT_TRUE(IsPrivateFolder(dir.Sub("mine")));
  dir.MakeDir("wide");
  chmod(dir.Sub("wide").c_str(), 0755);
  EXPECT_FALSE(IsPrivateFolder(dir.Sub("wide")));
  dir.Link(dir.Sub("mine"), "link");
  EXPECT_FALSE(IsPrivateFolder(dir.Sub("link")));
  EXPECT_FALSE(IsPrivateFolder(dir.Sub("missing")));
  EXPECT_FALSE(IsPrivateFolder(""));
}

}  // namespace
}  // namespace quillon::bridge
