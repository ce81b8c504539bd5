#include "core/git/git_runner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/base/test_util.h"

namespace quillon::git {
namespace {

GitResult Git(const std::string& folder, const std::string& fragment,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  GitInvocation inv;
  inv.folder = folder;
  inv.fragment = fragment;
  inv.timeout = timeout;
  inv.env = GitEnvironment();
  return RunGit(inv);
}

TEST(GitRunnerTest, RunsInFolderWithSpacesAndQuotes) {
  ScratchDir d;
  const std::string folder = d.Sub("my 'odd' \"repo\"");
  d.MakeDir("my 'odd' \"repo\"");
  ASSERT_TRUE(Git(folder, "init -q").ok);
  const GitResult r = Git(folder, "rev-parse --is-inside-work-tree");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, "true\n");
}

TEST(GitRunnerTest, FailureKeepsStreamsVerbatim) {
  ScratchDir d;
  const GitResult r = Git(d.path(), "rev-parse --is-inside-work-tree");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 128);
  EXPECT_NE(r.stderr_text.find("not a git repository"), std::string::npos) << r.stderr_text;
}

TEST(GitRunnerTest, QuotedWordsReachGitAsOneArgument) {
  ScratchDir d;
  ASSERT_TRUE(Git(d.path(), "init -q").ok);
  const GitResult r = Git(d.path(), "rev-parse --sq-quote 'a b' \"c|d\" '$HOME'");
  EXPECT_EQ(r.stdout_text, " 'a b' 'c|d' '$HOME'\n");
}

TEST(GitRunnerTest, UnclosedQuoteNeverStartsGit) {
  const GitResult r = Git("/", "log 'unclosed");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_FALSE(r.stderr_text.empty());
}

TEST(GitRunnerTest, MissingProgramLooksLikeShellNotFound) {
  GitInvocation inv;
  inv.folder = "/";
  inv.fragment = "status";
  inv.program = "quillon-no-such-git";
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.stderr_text.find("not found"), std::string::npos);
}

TEST(GitRunnerTest, TimeoutRecordIsExact) {
  ScratchDir d;
  d.Write("hanging-git", "#!/bin/sh\necho partial\nsleep 30\n");
  chmod(d.Sub("hanging-git").c_str(), 0755);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "status";
  inv.program = d.Sub("hanging-git");
  inv.timeout = std::chrono::milliseconds(200);
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Command timed out");
}

TEST(GitRunnerTest, OutputPastItsBudgetIsReportedAsCutNeverAsComplete) {
  ScratchDir d;
  // A stand-in for git whose answer is larger than any real one.
  d.Write("git", "#!/bin/sh\nhead -c 200000000 /dev/zero\n");
  chmod(d.Sub("git").c_str(), 0755);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "log -p";
  inv.env = GitEnvironment();
  inv.program = d.Sub("git");
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, kOutputCutText);
  EXPECT_EQ(r.code, -1);
}

TEST(GitRunnerTest, NoPromptOrEditorWithoutTerminal) {
  ::setenv("GIT_EDITOR", "vi", 1);
  const std::vector<std::string> env = GitEnvironment();
  ::unsetenv("GIT_EDITOR");
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("GIT_TERMINAL_PROMPT="), 1);
  EXPECT_EQ(count("GIT_EDITOR="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_EDITOR=:"), env.end());
}

}  // namespace
}  // namespace quillon::git
