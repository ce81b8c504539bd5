#include "core/git/workspace_bounds.h"

#include <gtest/gtest.h>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

TEST(WorkspaceBoundsTest, RequestedFolder) {
  test::ScratchDir dir;
  dir.MakeDir("ws/proj");
  dir.MakeDir("ws2");
  dir.Link(dir.Sub("ws2"), "ws/escape");
  const std::string ws = dir.Sub("ws");
  const std::pair<std::string, bool> cases[] = {
      {"", true},        {"   ", true},           {"proj", true},
      {" proj\n", true}, {"new/deep", true},      {ws + "/proj", true},
      {".", true},       {"../ws/proj", true},    {"..", false},
      {"../ws2", false}, {dir.Sub("ws2"), false}, {"/etc", false},
      {"escape", false}, {"escape/x", false},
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
  test::ScratchDir dir;
  dir.MakeDir("ws/proj/.git/hooks");
  dir.Link(dir.Sub("ws/proj/.git"), "ws/inward");
  for (const char* requested : {"proj/.git", "proj/.GIT/hooks", "inward", "inward/hooks"}) {
    const Status status = CheckRequestedFolder(dir.Sub("ws"), requested);
    EXPECT_EQ(status.message(), std::string("Folder inside .git is not allowed: ") + requested);
  }
  EXPECT_TRUE(CheckRequestedFolder(dir.Sub("ws"), "proj").ok());
}

TEST(WorkspaceBoundsTest, ReadRepoPlace) {
  struct Case {
    GitResult run;
    bool found;
    const char* git_dir;
    const char* top;
  };
  const Case cases[] = {
      {Ran("/ws/p/.git\n/ws/p/.git\n/ws/p\n"), true, "/ws/p/.git", "/ws/p"},
      // No work tree: git prints the git folders, then fails.
      {Failed(128, "fatal: this operation must be run in a work tree\n", "/ws/b\n/ws/b\n"), true,
       "/ws/b", ""},
      {Failed(128, "fatal: not a git repository (or any of the parent directories): .git\n"), false,
       "", ""},
      {Failed(-1, "Command timed out"), false, "", ""},
      // Any other shape is a repository whose place is unknown.
      {Ran(""), true, "", ""},
      {Ran("/a\n/a\n"), true, "", ""},
      {Ran("/a\n/a\n/a\n/x\n"), true, "", ""},
      {Ran("/a\nrelative\n/a\n"), true, "", ""},
      {Failed(128, "", "/a\n"), true, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<RepoPlace> place = ReadRepoPlace(c.run);
    ASSERT_EQ(place.has_value(), c.found) << c.run.stdout_text;
    if (!place) continue;
    EXPECT_EQ(place->git_dir, c.git_dir) << c.run.stdout_text;
    EXPECT_EQ(place->top, c.top) << c.run.stdout_text;
    if (place->git_dir.empty()) {
      EXPECT_FALSE(PlaceInside(*place, "/"));
    }
  }
}

TEST(WorkspaceBoundsTest, PlaceInside) {
  test::ScratchDir dir;
  dir.MakeDir("ws/p/.git");
  dir.MakeDir("outside/.git");
  dir.Link(dir.Sub("outside"), "ws/link");
  const std::string ws = dir.Sub("ws");
  const std::string p = dir.Sub("ws/p");
  struct Case {
    RepoPlace place;
    bool inside;
  };
  const Case cases[] = {
      {{p + "/.git", p + "/.git", p}, true},
      {{p + "/.git", p + "/.git", ""}, true},
      {{p + "/.git", p + "/.git", dir.Sub("outside")}, false},         // core.worktree elsewhere
      {{dir.Sub("outside/.git"), dir.Sub("outside/.git"), p}, false},  // a .git file naming it
      {{p + "/.git/worktrees/w", dir.Sub("outside/.git"), p},
       false},  // a linked worktree's main repository
      {{dir.Sub("ws/link/.git"), dir.Sub("ws/link/.git"), p}, false},  // links resolved
      {{"", "", p}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceInside(c.place, ws), c.inside) << c.place.git_dir << " " << c.place.top;
  }
}

// Runs real git as the routes do: discovery stopped at the workspace's
// parent, bare folders refused unless named.
class RealGit final : public Runner {
 public:
  explicit RealGit(std::string workspace) : workspace_(std::move(workspace)) {}
  GitResult Run(const Args& args, const std::string& folder, TimeLimit = std::nullopt) override {
    GitInvocation inv;
    inv.folder = folder;
    for (const std::string& arg : args)
      inv.fragment += (inv.fragment.empty() ? "'" : " '") + arg + "'";
    inv.env = GitEnvironment(workspace_);
    return RunGit(inv);
  }
  GitResult RunWithCredentials(const Args& args, const std::string& folder, TimeLimit limit,
                               const Credentials&) override {
    return Run(args, folder, limit);
  }

 private:
  std::string workspace_;
};

// A folder above the workspace whose name holds a colon splits the
// discovery ceiling in two useless entries; the check still finds the
// enclosing repository outside.
TEST(WorkspaceBoundsTest, RepositoryFoundAboveAColonIsRefused) {
  for (const std::string parent : {"plain", "x:y"}) {
    test::ScratchDir dir;
    dir.MakeDir(parent + "/ws/folder");
    dir.MakeDir(parent + "/ws/own");
    const std::string ws = dir.Sub(parent + "/ws");
    RealGit git(ws);
    ASSERT_TRUE(git.Run({"init", "-q"}, dir.Sub(parent)).ok);
    ASSERT_TRUE(git.Run({"init", "-q"}, ws + "/own").ok);
    const Status status = CheckRepositoryInside(git, ws + "/folder", ws);
    if (parent == "plain") {
      EXPECT_TRUE(status.ok()) << "the ceiling hides the enclosing repository";
    } else {
      EXPECT_EQ(status.code(), StatusCode::kPermissionDenied);
      EXPECT_EQ(status.message(), "Repository is outside the workspace");
    }
    EXPECT_TRUE(CheckRepositoryInside(git, ws + "/own", ws).ok()) << parent;
  }
}

TEST(WorkspaceBoundsTest, CheckAsksOnce) {
  FakeRunner git;
  git.On("rev-parse", Failed(128, "fatal: not a git repository"));
  EXPECT_TRUE(CheckRepositoryInside(git, "/ws/p", "/ws").ok());
  EXPECT_EQ(git.Lines(),
            (std::vector<std::string>{
                "rev-parse --path-format=absolute --git-dir --git-common-dir --show-toplevel"}));
}

}  // namespace
}  // namespace quillon::git
