#include "core/git/work_tree_commands.h"

#include <gtest/gtest.h>

#include "core/git/workspace_bounds.h"
#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;

TEST(WorkTreeCommandsTest, StashArgs) {
  const std::pair<V, const char*> cases[] = {
      {{"push"}, "stash push"},
      {{"list"}, "stash list"},
      {{"clear"}, "stash clear"},
      {{"pop", "1"}, "stash pop 1"},
      {{"apply", "stash@{12}"}, "stash apply stash@{12}"},
      {{"drop", "stash@{0}"}, "stash drop stash@{0}"},
      {{"show", "123456789"}, "stash show 123456789"},
      {{}, nullptr},
      {{"push", "1"}, nullptr},
      {{"pop", "1234567890"}, nullptr},
      {{"pop", "stash@{}"}, nullptr},
      {{"pop", "stash@{1"}, nullptr},
      {{"pop", "-1"}, nullptr},
      {{"pop", "1", "2"}, nullptr},
      {{"branch"}, nullptr},
      {{"--help"}, nullptr},
  };
  for (const auto& [words, want] : cases) {
    const std::optional<Args> args = StashArgs(words);
    std::string line;
    if (args) {
      for (const std::string& a : *args) line += (line.empty() ? "" : " ") + a;
      const std::string plain = "-c color.ui=never -c color.diff=never -c color.status=never ";
      ASSERT_EQ(line.rfind(plain, 0), 0u) << line;
      line.erase(0, plain.size());
    }
    EXPECT_EQ(args.has_value(), want != nullptr) << (words.empty() ? "" : words[0]);
    if (want) {
      EXPECT_EQ(line, want);
    }
  }
}

TEST(WorkTreeCommandsTest, ResetModes) {
  for (const char* mode : {"soft", "mixed", "hard", "merge", "keep"}) {
    EXPECT_EQ(ResetMode(mode), mode);
    EXPECT_EQ(ResetMode(std::string("--") + mode), mode);
  }
  for (const char* bad : {"", "HARD", "-hard", "---hard", "hard ", "patch"}) {
    EXPECT_FALSE(ResetMode(bad)) << bad;
  }
}

TEST(WorkTreeCommandsTest, Arguments) {
  FakeRunner git;
  DiffWorkTree(git, "/r", false, "");
  DiffWorkTree(git, "/r", true, "-a");
  RestorePath(git, "/r", true, "x");
  RestorePath(git, "/r", false, "");
  ShowCommitFile(git, "/r", "-p", "f");
  ShowCommitFiles(git, "/r", "HEAD");
  ReadLog(git, "/r", LogPage{5, 10});
  ResetToHead(git, "/r", "hard");
  // Plain patch text whatever the display settings say.
  const std::string plain =
      " --no-color --src-prefix=a/ --dst-prefix=b/ --no-relative --submodule=short";
  const std::string header =
      " --pretty=medium --no-decorate --no-abbrev-commit --date=default --no-show-signature "
      "--encoding=UTF-8";
  EXPECT_EQ(git.Lines(),
            (V{"-c core.quotePath=false -c diff.suppressBlankEmpty=false diff" + plain,
               "-c core.quotePath=false -c diff.suppressBlankEmpty=false diff" + plain +
                   " --cached -- -a",
               "restore --staged -- x", "restore",
               "-c core.quotePath=false -c diff.suppressBlankEmpty=false show" + plain + header +
                   " --end-of-options -p -- f",
               "show --numstat -z --format= --no-relative --end-of-options HEAD --",
               "log -n 5 --skip 10 -z --format=%H%x1f%an%x1f%ae%x1f%at%x1f%s --encoding=UTF-8",
               "reset --hard HEAD --"}));
  EXPECT_EQ(git.calls[4].limit, kCommitDiffTimeLimit);
}

constexpr char kStatus[] = "-c core.quotePath=false status --porcelain -b";
constexpr char kPlace[] = "rev-parse --absolute-git-dir --git-common-dir --show-toplevel";

// A runner that reads git's setup trace: status is the only git process.
TEST(WorkTreeCommandsTest, StatusIsOneGitProcess) {
  test::ScratchDir dir;
  dir.MakeDir("ws/r/.git");
  const std::string r = dir.Sub("ws/r");
  struct Case {
    std::optional<RepoPlace> place;
    GitResult run;
    bool not_a_repo;
    bool outside;
  };
  const Case cases[] = {
      {RepoPlace{r + "/.git", r + "/.git", r}, Ran("## main\n M a\n"), false, false},
      // Found, but status refuses (a repository without a work tree).
      {RepoPlace{r + "/.git", r + "/.git", ""},
       Failed(128, "fatal: this operation must be run in a work tree\n"), false, false},
      {std::nullopt,
       Failed(128, "fatal: not a git repository (or any of the parent directories): .git\n"), true,
       false},
      {std::nullopt, Failed(128, "fatal: cannot change to '/gone': No such file or directory\n"),
       true, false},
      {RepoPlace{dir.Sub(".git"), dir.Sub(".git"), dir.path()}, Ran("## main\n"), false, true},
      {RepoPlace{r + "/.git", r + "/.git", dir.path()}, Ran("## main\n"), false, true},
      {RepoPlace{}, Ran("## main\n"), false, true},  // a place that could not be read
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.place = c.place;
    git.On("-c core.quotePath=false status", c.run);
    const StatusRead read = ReadStatus(git, r, dir.Sub("ws"));
    EXPECT_EQ(git.Lines(), V{kStatus});
    EXPECT_EQ(read.not_a_repo, c.not_a_repo) << c.run.stderr_text;
    EXPECT_EQ(read.outside, c.outside) << c.run.stdout_text;
    if (!c.not_a_repo && !c.outside) {
      EXPECT_EQ(read.run.stderr_text, c.run.stderr_text);
    }
  }
  FakeRunner git;
  git.place = std::optional<RepoPlace>(RepoPlace{r + "/.git", r + "/.git", r});
  git.On("-c core.quotePath=false status", Ran("## main...origin/main [ahead 1]\nM  s\n?? u\n"));
  const StatusRead read = ReadStatus(git, r, dir.Sub("ws"));
  EXPECT_EQ(read.report.branch, "main");
  ASSERT_EQ(read.report.staged.size(), 1u);
  EXPECT_EQ(read.report.untracked.size(), 1u);
}

// A runner that cannot tell (a replaced git_cmd) has git asked afterwards.
TEST(WorkTreeCommandsTest, StatusAsksWhereWhenTheRunnerCannotTell) {
  FakeRunner none;
  none.On("rev-parse", Failed(128, "fatal: not a git repository"))
      .On("-c core.quotePath=false status", Failed(128, "fatal: not a git repository"));
  EXPECT_TRUE(ReadStatus(none, "/r", "/").not_a_repo);
  EXPECT_EQ(none.Lines(), (V{kStatus, kPlace}));
  FakeRunner timed_out;
  timed_out.On("rev-parse", Ran("/r/.git\n/r/.git\n/r\n"))
      .On("-c core.quotePath=false status", Failed(-1, "Command timed out"));
  const StatusRead read = ReadStatus(timed_out, "/r", "/");
  EXPECT_FALSE(read.not_a_repo);
  EXPECT_FALSE(read.outside);
  EXPECT_EQ(read.run.stderr_text, "Command timed out");
}

// A git that takes a bare repository it finds: where it finds the
// repository is asked before status runs there at all, wherever a folder at
// or above this one holds HEAD (which git needs to take it for a git
// folder); elsewhere status runs alone, one git process as on newer git.
TEST(WorkTreeCommandsTest, StatusOnAnOlderGitAsksWhereFirstBesideAGitFolder) {
  test::ScratchDir dir;
  const std::string ws = dir.Sub("ws");
  dir.MakeDir("ws/p/src");
  dir.MakeDir("ws/p/evil/refs");
  dir.Write("ws/p/evil/HEAD", "ref: refs/heads/main\n");
  dir.MakeDir("ws/q");
  struct Case {
    std::string folder;
    std::optional<RepoPlace> place;
    bool asked;
    bool ran;
    bool not_a_repo;
    bool outside;
  };
  const std::string p = dir.Sub("ws/p");
  const std::string evil = dir.Sub("ws/p/evil");
  const Case cases[] = {
      {p, RepoPlace{p + "/.git", p + "/.git", p}, false, true, false, false},
      {p + "/src", RepoPlace{p + "/.git", p + "/.git", p}, false, true, false, false},
      {evil, RepoPlace{evil, evil, p}, true, false, true, false},
      {evil + "/refs", RepoPlace{evil, evil, p}, true, false, true, false},
      {dir.Sub("ws/q"), RepoPlace{"/out/.git", "/out/.git", "/out"}, false, true, false, true},
      {dir.Sub("ws/q"), std::nullopt, false, true, true, false},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.refuses_found_bare = false;
    git.place = c.place;
    git.On("-c core.quotePath=false status", Ran("## main\n"));
    const StatusRead read = ReadStatus(git, c.folder, ws);
    V want;
    if (c.asked) want.emplace_back("symbolic-ref -q HEAD");
    if (c.ran) want.emplace_back(kStatus);
    EXPECT_EQ(git.Lines(), want) << c.folder;
    EXPECT_EQ(read.not_a_repo, c.not_a_repo) << c.folder;
    EXPECT_EQ(read.outside, c.outside) << c.folder;
  }
  EXPECT_FALSE(MayStandInGitFolder(p + "/src"));
  EXPECT_FALSE(MayStandInGitFolder(p + "/missing/deeper"));
  EXPECT_TRUE(MayStandInGitFolder(evil + "/refs/heads"));
}

}  // namespace
}  // namespace quillon::git
