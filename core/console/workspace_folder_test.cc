#include "core/console/workspace_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/testing/scratch_dir.h"

namespace quillon::console {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CheckWorkspacePath, OnlyAbsolutePaths) {
  EXPECT_TRUE(CheckWorkspacePath("/home/u/ws").ok());
  for (std::string_view bad : {std::string_view(""), std::string_view("ws"),
                               std::string_view("../ws"), std::string_view("/a\0b", 4)}) {
    Status s = CheckWorkspacePath(bad);
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), "workspace must be an absolute folder path");
  }
}

TEST(NormalizeWorkspacePath, StoredFormAndRootRefused) {
  const std::pair<const char*, const char*> kept[] = {
      {"/home/u/ws", "/home/u/ws"},      {"/home/u/ws/", "/home/u/ws"},
      {"//home///u/./ws", "/home/u/ws"}, {"/home/u/x/../ws", "/home/u/ws"},
      {"/../../home", "/home"},          {"/a/b/c/../../..//d", "/d"},
      {"/a/.../b", "/a/.../b"},          {"/a/..b/", "/a/..b"},
  };
  for (const auto& [given, stored] : kept) {
    Result<std::string> normal = NormalizeWorkspacePath(given);
    ASSERT_TRUE(normal.ok()) << given << ": " << normal.status().message();
    EXPECT_EQ(*normal, stored) << given;
  }
  for (const char* root : {"/", "//", "/.", "/./", "/..", "/tmp/..", "/a/b/../../"}) {
    Result<std::string> normal = NormalizeWorkspacePath(root);
    ASSERT_FALSE(normal.ok()) << root;
    EXPECT_EQ(normal.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(normal.status().message(), "workspace must not be the root folder") << root;
  }
  for (const char* bad : {"", "ws", "./ws"}) {
    EXPECT_EQ(NormalizeWorkspacePath(bad).status().message(),
              "workspace must be an absolute folder path")
        << bad;
  }
}

TEST(CheckNotRootFolder, ALinkToTheRootIsTheRoot) {
  test::ScratchDir dir;
  ASSERT_EQ(symlink("/", dir.Sub("root").c_str()), 0);
  EXPECT_EQ(CheckNotRootFolder(dir.Sub("root")).message(), "workspace must not be the root folder");
  EXPECT_TRUE(CheckNotRootFolder(dir.Sub("root/tmp")).ok());
  EXPECT_TRUE(CheckNotRootFolder(dir.Sub("missing/ws")).ok());
}

TEST(MakeFolders, CreatesMissingParentsAndAcceptsExisting) {
  test::ScratchDir dir;
  const std::string deep = dir.Sub("a/b/c");
  ASSERT_TRUE(MakeFolders(deep).ok());
  EXPECT_TRUE(IsFolder(deep));
  EXPECT_TRUE(MakeFolders(deep).ok());
  EXPECT_TRUE(MakeFolders(dir.Sub("a/b/")).ok());
}

TEST(MakeFolders, FailuresSayWhyInPlainWords) {
  test::ScratchDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(MakeFolders(dir.Sub("file")).message(), "Not a folder: " + dir.Sub("file"));
  EXPECT_EQ(MakeFolders(dir.Sub("file/sub")).message(), "Not a folder: " + dir.Sub("file"));
  EXPECT_EQ(MakeFolders("/dev/null").message(), "Not a folder: /dev/null");
  dir.Link(dir.Sub("nowhere"), "dangling");
  EXPECT_EQ(MakeFolders(dir.Sub("dangling/ws")).message(), "Not a folder: " + dir.Sub("dangling"));
  if (geteuid() != 0) {
    dir.MakeDir("locked");
    ASSERT_EQ(chmod(dir.Sub("locked").c_str(), 0500), 0);
    EXPECT_EQ(MakeFolders(dir.Sub("locked/ws")).message(),
              "Permission denied: " + dir.Sub("locked/ws"));
  }
}

}  // namespace
}  // namespace quillon::console
