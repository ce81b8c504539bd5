#include "core/git/workspace_bounds.h"

#include <gtest/gtest.h>

#include "core/base/path_contain.h"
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
    const char* common_dir;
    const char* top;
  };
  const Case cases[] = {
      {Ran("/ws/p/.git\n/ws/p/.git\n/ws/p\n"), true, "/ws/p/.git", "/ws/p/.git", "/ws/p"},
      // git 2.30 prints the common folder relative to the folder asked about.
      {Ran("/ws/p/.git\n../.git\n/ws/p\n"), true, "/ws/p/.git", "/ws/p/sub/../.git", "/ws/p"},
      // No work tree: git prints the git folders, then fails.
      {Failed(128, "fatal: this operation must be run in a work tree\n", "/ws/b\n.\n"), true,
       "/ws/b", "/ws/p/sub/.", ""},
      {Failed(128, "fatal: not a git repository (or any of the parent directories): .git\n"), false,
       "", "", ""},
      {Failed(-1, "Command timed out"), false, "", "", ""},
      // Any other shape is a repository whose place is unknown: a line
      // break in a path among them.
      {Ran(""), true, "", "", ""},
      {Ran("/a\n/a\n"), true, "", "", ""},
      {Ran("/a\n/a\n/a\n/x\n"), true, "", "", ""},
      {Ran("/ws/a\nb/.git\n/ws/a\nb/.git\n/ws/a\nb\n"), true, "", "", ""},
      {Ran("relative\n/a\n/a\n"), true, "", "", ""},
      {Ran("/a\n/a\nrelative\n"), true, "", "", ""},
      {Failed(128, "", "/a\n"), true, "", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<RepoPlace> place = ReadRepoPlace(c.run, "/ws/p/sub");
    ASSERT_EQ(place.has_value(), c.found) << c.run.stdout_text;
    if (!place) continue;
    EXPECT_EQ(place->git_dir, c.git_dir) << c.run.stdout_text;
    EXPECT_EQ(place->common_dir, c.common_dir) << c.run.stdout_text;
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
  // The same from the canonical root, the paths below it resolved from it.
  const std::string root = RealPath(ws);
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceInside(c.place, ws), c.inside) << c.place.git_dir << " " << c.place.top;
    EXPECT_EQ(PlaceInsideRoot(c.place, root), c.inside) << c.place.git_dir << " " << c.place.top;
  }
  EXPECT_FALSE(PlaceInsideRoot({p + "/.git", p + "/.git", p}, ""));
}

// Runs real git as the routes do: discovery stopped at the workspace's
// parent, bare folders refused unless named; where git found the
// repository is read from its setup trace unless `traced` is false.
class RealGit final : public Runner {
 public:
  explicit RealGit(std::string workspace, bool traced = true)
      : workspace_(std::move(workspace)), traced_(traced) {}
  GitResult Run(const Args& args, const std::string& folder, TimeLimit = std::nullopt) override {
    return RunGit(Invocation(args, folder));
  }
  GitResult RunWithCredentials(const Args& args, const std::string& folder, TimeLimit limit,
                               const Credentials&) override {
    return Run(args, folder, limit);
  }
  LocatedRun RunLocated(const Args& args, const std::string& folder,
                        TimeLimit limit = std::nullopt) override {
    if (!traced_) return Runner::RunLocated(args, folder, limit);
    return RunGitLocated(Invocation(args, folder));
  }

 private:
  GitInvocation Invocation(const Args& args, const std::string& folder) const {
    GitInvocation inv;
    inv.folder = folder;
    for (const std::string& arg : args)
      inv.fragment += (inv.fragment.empty() ? "'" : " '") + arg + "'";
    inv.env = GitEnvironment(workspace_);
    inv.config = ServerConfig();
    return inv;
  }
  std::string workspace_;
  bool traced_;
};

// A folder above the workspace whose name holds a colon splits the
// discovery ceiling in two useless entries; the check still finds the
// enclosing repository outside.
TEST(WorkspaceBoundsTest, RepositoryFoundAboveAColonIsRefused) {
  for (const bool traced : {true, false}) {
    for (const std::string parent : {"plain", "x:y"}) {
      test::ScratchDir dir;
      dir.MakeDir(parent + "/ws/folder");
      dir.MakeDir(parent + "/ws/own");
      const std::string ws = dir.Sub(parent + "/ws");
      RealGit git(ws, traced);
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
}

// A line break is a legal character of a folder name: such a repository is
// found where it is, by either way of asking, and a line break in the path
// of one outside cannot pass it off as inside.
TEST(WorkspaceBoundsTest, LineBreakInTheRepositoryPath) {
  test::ScratchDir dir;
  dir.MakeDir("ws/a\nb/sub");
  dir.MakeDir("ws/planted");
  dir.MakeDir("outside\n" + dir.Sub("ws"));
  const std::string ws = dir.Sub("ws");
  RealGit git(ws);
  ASSERT_TRUE(git.Run({"init", "-q"}, ws + "/a\nb").ok);
  const std::optional<RepoPlace> place = FindRepoPlace(git, ws + "/a\nb/sub");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->top, ws + "/a\nb");
  EXPECT_EQ(RealPath(place->git_dir), ws + "/a\nb/.git");
  EXPECT_TRUE(CheckRepositoryInside(git, ws + "/a\nb/sub", ws).ok());
  // The untraced question cannot read such paths: it places them nowhere.
  RealGit untraced(ws, false);
  EXPECT_EQ(CheckRepositoryInside(untraced, ws + "/a\nb", ws).code(),
            StatusCode::kPermissionDenied);
  // A work tree outside, named with a line break and the workspace's path.
  ASSERT_TRUE(git.Run({"init", "-q"}, ws + "/planted").ok);
  ASSERT_TRUE(git.Run({"config", "core.worktree", dir.Sub("outside\n" + ws)}, ws + "/planted").ok);
  EXPECT_EQ(CheckRepositoryInside(git, ws + "/planted", ws).code(), StatusCode::kPermissionDenied);
}

// Before 2.38 git takes a folder that looks like a repository's own folder
// for a bare repository when it stands in it: the check refuses that.
TEST(WorkspaceBoundsTest, BareRepositoryFoundByStandingInItIsRefused) {
  struct Case {
    const char* folder;
    const char* git_dir;
    const char* top;
    bool refused;
  };
  const Case cases[] = {
      {"/ws/p/evil", "/ws/p/evil", "/ws/p", true},
      {"/ws/p/evil/refs", "/ws/p/evil", "", true},
      {"/ws/p", "/ws/p/.git", "/ws/p", false},
      {"/ws/p/sub", "/ws/p/.git/modules/sub", "/ws/p/sub", false},
      {"/ws/p/evilish", "/ws/p/evil", "/ws/p", false},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.place = RepoPlace{c.git_dir, c.git_dir, c.top};
    const Status status = CheckRepositoryInside(git, c.folder, "/ws");
    EXPECT_EQ(status.ok(), !c.refused) << c.folder;
    if (c.refused) {
      EXPECT_EQ(status.code(), StatusCode::kFailed);
      EXPECT_EQ(status.message(), kFoundBareRepository);
    }
  }
}

TEST(WorkspaceBoundsTest, CheckAsksOnceWhereTheTraceTells) {
  FakeRunner told;
  told.place = std::optional<RepoPlace>();
  EXPECT_TRUE(CheckRepositoryInside(told, "/ws/p", "/ws").ok());
  EXPECT_EQ(told.Lines(), (std::vector<std::string>{"symbolic-ref -q HEAD"}));
  FakeRunner untold;
  untold.On("rev-parse", Failed(128, "fatal: not a git repository"));
  EXPECT_TRUE(CheckRepositoryInside(untold, "/ws/p", "/ws").ok());
  EXPECT_EQ(untold.Lines(),
            (std::vector<std::string>{"symbolic-ref -q HEAD",
                                      "rev-parse --absolute-git-dir --git-common-dir "
                                      "--show-toplevel"}));
}

TEST(WorkspaceBoundsTest, TooManyLinksIsSaidSo) {
  test::ScratchDir dir;
  dir.MakeDir("ws");
  dir.Link("l45x", "ws/l45");
  for (int i = 0; i < 45; ++i) dir.Link("l" + std::to_string(i + 1), "ws/l" + std::to_string(i));
  dir.MakeDir("ws/l45x");
  dir.Link("loop", "ws/loop");
  for (const char* requested : {"l0", "loop/x"}) {
    EXPECT_EQ(CheckRequestedFolder(dir.Sub("ws"), requested).message(),
              std::string("Folder path has too many symbolic links: ") + requested);
  }
  EXPECT_EQ(CheckRequestedFolder(dir.Sub("ws"), "../x").message(),
            "Folder is outside the workspace: ../x");
}

}  // namespace
}  // namespace quillon::git
