#include "core/git/setup_trace.h"

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

// A line as git writes it: time, source position padded, message.
std::string Line(const std::string& message) {
  return "21:26:10.550819 trace.c:311             " + message + "\n";
}

std::string Block(const std::string& git_dir, const std::string& common,
                  const std::string& worktree, const std::string& cwd) {
  return Line("setup: git_dir: " + git_dir) + Line("setup: git_common_dir: " + common) +
         Line("setup: worktree: " + worktree) + Line("setup: cwd: " + cwd) +
         Line("setup: prefix: (null)");
}

TEST(SetupTraceTest, Parse) {
  struct Case {
    std::string trace;
    bool found;
    const char* git_dir;
    const char* common_dir;
    const char* top;
  };
  const Case cases[] = {
      {"", false, "", "", ""},
      {Block(".git", ".git", "/ws/r", "/ws/r"), true, "/ws/r/.git", "/ws/r/.git", "/ws/r"},
      // core.worktree: the cwd is where git found the git folder.
      {Block(".git", ".git", "/elsewhere", "/ws/r"), true, "/ws/r/.git", "/ws/r/.git",
       "/elsewhere"},
      {Block("/o/.git/worktrees/w", "/o/.git", "/ws/w", "/ws/w"), true, "/o/.git/worktrees/w",
       "/o/.git", "/ws/w"},
      {Block("/ws/b.git", "/ws/b.git", "(null)", "/ws/b.git"), true, "/ws/b.git", "/ws/b.git", ""},
      // git's escapes: a line feed in a folder name cannot start a line.
      {Block(".git", ".git", "/ws/a\\nsetup: worktree: /evil", "/ws/a\\nb\\\\c"), true,
       "/ws/a\nb\\c/.git", "/ws/a\nb\\c/.git", "/ws/a\nsetup: worktree: /evil"},
      // A child's block appended later does not count.
      {Block(".git", ".git", "/ws/r", "/ws/r") + Block(".git", ".git", "/ws/r/sub", "/ws/r/sub"),
       true, "/ws/r/.git", "/ws/r/.git", "/ws/r"},
      // A "setup: " key inside another message is not a field.
      {Line("setup: chdir from 'setup: git_dir: /x' to '/y'"), false, "", "", ""},
      // Shapes git never writes: a place with empty paths (unknown).
      {Block(".git", ".git", "/ws/r", "relative"), true, "", "", ""},
      {Block(".git", ".git", "relative", "/ws/r"), true, "", "", ""},
      {Block(".git", ".git", "/ws/r", "/ws/\\q"), true, "", "", ""},
      {Line("setup: git_dir: .git"), true, "", "", ""},
      {Block("", ".git", "/ws/r", "/ws/r"), true, "", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<RepoPlace> place = ParseSetupTrace(c.trace);
    ASSERT_EQ(place.has_value(), c.found) << c.trace;
    if (!place) continue;
    EXPECT_EQ(place->git_dir, c.git_dir) << c.trace;
    EXPECT_EQ(place->common_dir, c.common_dir) << c.trace;
    EXPECT_EQ(place->top, c.top) << c.trace;
  }
}

GitResult Git(const std::string& folder, const std::string& fragment) {
  GitInvocation inv;
  inv.folder = folder;
  inv.fragment = fragment;
  inv.env = GitEnvironment();
  return RunGit(inv);
}

// The one status run tells where git found the repository, as real git
// reports it, and its output is what RunGit gives.
TEST(SetupTraceTest, RunGitLocatedWithRealGit) {
  test::ScratchDir d;
  d.MakeDir("r/sub");
  d.MakeDir("plain");
  d.MakeDir("wt");
  ASSERT_TRUE(Git(d.Sub("r"), "init -q").ok);
  ASSERT_TRUE(Git(d.Sub("wt"), "init -q").ok);
  ASSERT_TRUE(Git(d.Sub("wt"), "config core.worktree " + d.Sub("r")).ok);
  struct Case {
    std::string folder;
    bool found;
    std::string git_dir;
    std::string top;
  };
  const Case cases[] = {
      {d.Sub("r"), true, d.Sub("r/.git"), d.Sub("r")},
      {d.Sub("r/sub"), true, d.Sub("r/.git"), d.Sub("r")},
      {d.Sub("wt"), true, d.Sub("wt/.git"), d.Sub("r")},
      {d.Sub("plain"), false, "", ""},
      {d.Sub("missing"), false, "", ""},
  };
  for (const Case& c : cases) {
    GitInvocation inv;
    inv.folder = c.folder;
    inv.fragment = "-c core.quotePath=false status --porcelain -b";
    inv.env = GitEnvironment(d.Sub("plain"));  // the ceiling: nothing above the scratch folder
    const LocatedRun located = RunGitLocated(inv);
    EXPECT_TRUE(located.told);
    EXPECT_EQ(located.run.ok, c.found) << c.folder << ": " << located.run.stderr_text;
    EXPECT_EQ(located.run.stderr_text.find("trace"), std::string::npos) << located.run.stderr_text;
    ASSERT_EQ(located.place.has_value(), c.found) << c.folder;
    if (!c.found) continue;
    EXPECT_EQ(located.place->git_dir, c.git_dir);
    EXPECT_EQ(located.place->common_dir, c.git_dir);
    EXPECT_EQ(located.place->top, c.top);
    const GitResult plain = RunGit(inv);
    EXPECT_EQ(located.run.stdout_text, plain.stdout_text);
  }
}

}  // namespace
}  // namespace quillon::git
