#include "core/git/work_tree_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

namespace fs = std::filesystem;

TEST(LocateEntryTest, Cases) {
  test::ScratchDir dir;
  dir.MakeDir("repo/sub");
  dir.MakeDir("repo/.git/objects");
  dir.MakeDir("outside");
  dir.MakeDir("repo2");
  dir.Write("repo/sub/a.txt", "a");
  dir.Link(dir.Sub("outside"), "repo/out-link");
  dir.Link(dir.Sub("repo/sub"), "repo/in-link");
  const std::string repo = dir.Sub("repo");
  struct Case {
    std::string rel;
    EntryPlace want;
    std::string want_path;  // relative to the scratch folder, for kInside
  };
  const Case cases[] = {
      {"sub/a.txt", EntryPlace::kInside, "repo/sub/a.txt"},
      {"sub/", EntryPlace::kInside, "repo/sub"},
      {"./sub/./a.txt", EntryPlace::kInside, "repo/sub/a.txt"},
      {"missing/file", EntryPlace::kInside, "repo/missing/file"},
      {repo + "/sub/a.txt", EntryPlace::kInside, "repo/sub/a.txt"},
      {"out-link", EntryPlace::kInside, "repo/out-link"},        // the link itself
      {"in-link/a.txt", EntryPlace::kInside, "repo/sub/a.txt"},  // folders are resolved
      {"sub/..", EntryPlace::kOutside, ""},
      {".", EntryPlace::kOutside, ""},
      {"", EntryPlace::kOutside, ""},
      {"/", EntryPlace::kOutside, ""},
      {"..", EntryPlace::kOutside, ""},
      {"../outside", EntryPlace::kOutside, ""},
      {"../repo2/x", EntryPlace::kOutside, ""},
      {dir.Sub("outside/x"), EntryPlace::kOutside, ""},
      {"out-link/x", EntryPlace::kOutside, ""},
      {"sub/../../outside", EntryPlace::kOutside, ""},
      {".git", EntryPlace::kGitFolder, ""},
      {".git/objects", EntryPlace::kGitFolder, ""},
      {"sub/../.git/config", EntryPlace::kGitFolder, ""},
      {".GIT/config", EntryPlace::kGitFolder, ""},
      {"sub/.git", EntryPlace::kGitFolder, ""},
      {".github/x", EntryPlace::kInside, "repo/.github/x"},
      // A NUL ends the path for the system: "sub/..\0" would be the repo.
      {std::string("..\0", 3), EntryPlace::kOutside, ""},
      {std::string("sub/..\0", 7), EntryPlace::kOutside, ""},
      {std::string("sub/a.txt\0", 10), EntryPlace::kOutside, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(LocateEntry(repo, c.rel, &path), c.want) << "rel: '" << c.rel << "'";
    if (c.want == EntryPlace::kInside) {
      EXPECT_EQ(path, dir.Sub(c.want_path)) << "rel: " << c.rel;
    }
  }
}

TEST(RemoveEntryTest, RemovesFilesFoldersAndLinksOnly) {
  test::ScratchDir dir;
  dir.MakeDir("keep");
  dir.Write("keep/precious", "p");
  dir.MakeDir("tree/inner");
  dir.Write("tree/inner/f", "f");
  dir.Link(dir.Sub("keep"), "tree/link-to-keep");
  dir.Link(dir.Sub("keep"), "dir-link");
  dir.Link(dir.Sub("nowhere"), "dangling");
  dir.Write("file", "x");
  std::string error;
  EXPECT_EQ(RemoveEntry(dir.Sub("tree"), &error), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEntry(dir.Sub("dir-link"), &error), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEntry(dir.Sub("dangling"), &error), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEntry(dir.Sub("file"), &error), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEntry(dir.Sub("file"), &error), RemoveResult::kMissing);
  EXPECT_EQ(RemoveEntry(dir.Sub("file/below"), &error), RemoveResult::kMissing);
  EXPECT_EQ(RemoveEntry(dir.Sub("keep") + std::string("\0x", 2), &error), RemoveResult::kFailed);
  EXPECT_FALSE(fs::exists(dir.Sub("tree")));
  EXPECT_EQ(fs::symlink_status(dir.Sub("dir-link")).type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(dir.Sub("keep/precious")));
}

}  // namespace
}  // namespace quillon::git
