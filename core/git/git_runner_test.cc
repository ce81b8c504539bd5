#include "core/git/git_runner.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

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
  test::ScratchDir d;
  const std::string folder = d.Sub("my 'odd' \"repo\"");
  d.MakeDir("my 'odd' \"repo\"");
  ASSERT_TRUE(Git(folder, "init -q").ok);
  const GitResult r = Git(folder, "rev-parse --is-inside-work-tree");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, "true\n");
}

TEST(GitRunnerTest, FailureKeepsStreamsVerbatim) {
  test::ScratchDir d;
  const GitResult r = Git(d.path(), "rev-parse --is-inside-work-tree");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 128);
  EXPECT_NE(r.stderr_text.find("not a git repository"), std::string::npos) << r.stderr_text;
}

TEST(GitRunnerTest, QuotedWordsReachGitAsOneArgument) {
  test::ScratchDir d;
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
  test::ScratchDir d;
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
  test::ScratchDir d;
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

// The configuration entries a child gets through its environment, in order.
std::vector<std::pair<std::string, std::string>> ConfigOf(const std::vector<std::string>& env) {
  auto value = [&](const std::string& name) {
    for (const std::string& e : env) {
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    return std::string("<unset>");
  };
  std::vector<std::pair<std::string, std::string>> entries;
  const int n = std::stoi(value("GIT_CONFIG_COUNT"));
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    entries.emplace_back(value("GIT_CONFIG_KEY_" + std::to_string(i)),
                         value("GIT_CONFIG_VALUE_" + std::to_string(i)));
  }
  return entries;
}

TEST(GitRunnerTest, ConfigEntriesFollowThoseOfTheServer) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "user.name", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "Server", 1);
  std::vector<std::string> env = GitEnvironment();
  ::unsetenv("GIT_CONFIG_COUNT");
  ::unsetenv("GIT_CONFIG_KEY_0");
  ::unsetenv("GIT_CONFIG_VALUE_0");
  AddConfig(&env, ReadOnlyConfig());
  EXPECT_EQ(ConfigOf(env), (Entries{{"user.name", "Server"},
                                    {"safe.bareRepository", "explicit"},
                                    {"core.fsmonitor", "false"},
                                    {"core.hooksPath", "/dev/null"}}));
  std::vector<std::string> bogus = {"GIT_CONFIG_COUNT=many"};
  AddConfig(&bogus, {{"a.b", "c"}});
  EXPECT_EQ(ConfigOf(bogus), (Entries{{"a.b", "c"}}));
}

TEST(GitRunnerTest, CredentialsGoToTheEnvironment) {
  std::vector<std::string> env;
  AddCredentials(&env, Credentials{HttpCredential{"h:8443", "u", "p w"},
                                   {"https://tok@h/r.git", "http://a:b@x/y"}});
  const auto entries = ConfigOf(env);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"url.https://h/r.git.insteadOf",
                                                             "https://tok@h/r.git"}));
  EXPECT_EQ(entries[1],
            (std::pair<std::string, std::string>{"url.http://x/y.insteadOf", "http://a:b@x/y"}));
  EXPECT_EQ(entries[2].first, "credential.helper");
  EXPECT_NE(std::find(env.begin(), env.end(), "QUILLON_GIT_HOST=h:8443"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "QUILLON_GIT_PASSWORD=p w"), env.end());
  std::vector<std::string> rewrites_only;
  AddCredentials(&rewrites_only, Credentials{std::nullopt, {"https://tok@h/r.git"}});
  EXPECT_EQ(ConfigOf(rewrites_only).size(), 1u);
  for (const std::string& e : rewrites_only) EXPECT_NE(e.rfind("QUILLON_GIT_", 0), 0u) << e;
}

// A folder holding HEAD, objects/ and refs/ is a bare repository to git's
// discovery; it is used only when named as one.
TEST(GitRunnerTest, EmbeddedBareRepositoryIsNotDiscovered) {
  test::ScratchDir d;
  d.MakeDir("evil");
  ASSERT_TRUE(Git(d.Sub("evil"), "init -q --bare").ok);
  const GitResult r = Git(d.Sub("evil"), "rev-parse --git-dir");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.stderr_text.find("safe.bareRepository"), std::string::npos) << r.stderr_text;
  GitInvocation named;
  named.folder = d.path();
  named.fragment = "--git-dir=evil rev-parse --is-bare-repository";
  named.env = GitEnvironment();
  EXPECT_EQ(RunGit(named).stdout_text, "true\n");
}

}  // namespace
}  // namespace quillon::git
