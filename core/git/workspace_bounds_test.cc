#include "core/git/workspace_bounds.h"

#include <gtest/gtest.h>

#include "core/base/test_util.h"

namespace quillon::git {
namespace {

TEST(WorkspaceBoundsTest, RequestedFolder) {
  ScratchDir dir;
  dir.MakeDir("ws/proj");
  dir.MakeDir("ws2");
  dir.Link(dir.Sub("ws2"), "ws/escape");
  const std::string ws = dir.Sub("ws");
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"   ", true},         {"proj", true},        {" proj\n", true},
      {"new/deep", true},   {ws + "/proj", true},  {".", true},           {"../ws/proj", true},
      {"..", false},        {"../ws2", false},     {dir.Sub("ws2"), false}, {"/etc", false},
      {"escape", false},    {"escape/x", false},
  };
  for (const auto& [requested, ok] : cases) {
    const Status status = CheckRequestedFolder(ws, requested);
    EXPECT_EQ(status.ok(), ok) << requested;
    if (!ok) {
      EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), "Folder is outside the workspace: " + requested);
    }
  }
}

TEST(WorkspaceBoundsTest, GitFolders) {
  for (const char* path : {".git", "a/.git", "a/.GIT/b", ".Git/", "/x/.gIt"}) {
    EXPECT_TRUE(HasGitComponent(path)) << path;
  }
  for (const char* path : {"", "git", "a/.gitignore", "a/x.git", ".git2", "a/.gi", ". git"}) {
    EXPECT_FALSE(HasGitComponent(path)) << path;
  }
  ScratchDir dir;
  dir.MakeDir("ws/proj/.git/hooks");
  dir.Link(dir.Sub("ws/proj/.git"), "ws/inward");
  for (const char* requested : {"proj/.git", "proj/.GIT/hooks", "inward", "inward/hooks"}) {
    const Status status = CheckRequestedFolder(dir.Sub("ws"), requested);
    EXPECT_EQ(status.message(), std::string("Folder inside .git is not allowed: ") + requested);
  }
  EXPECT_TRUE(CheckRequestedFolder(dir.Sub("ws"), "proj").ok());
}

}  // namespace
}  // namespace quillon::git
