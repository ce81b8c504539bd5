#include "core/git/work_tree_commands.h"

#include <gtest/gtest.h>

#include "core/git/fake_runner.h"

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
  EXPECT_EQ(git.Lines(), (V{"-c core.quotePath=false diff", "-c core.quotePath=false diff --cached -- -a",
                            "restore --staged -- x", "restore",
                            "-c core.quotePath=false show --end-of-options -p -- f",
                            "show --numstat -z --format= --end-of-options HEAD --",
                            "log -n 5 --skip 10 -z --format=%H%x1f%an%x1f%ae%x1f%at%x1f%s", "reset --hard HEAD --"}));
  EXPECT_EQ(git.calls[4].limit, kCommitDiffTimeLimit);
}

TEST(WorkTreeCommandsTest, StatusOfNoRepository) {
  FakeRunner git;
  git.On("rev-parse --is-inside-work-tree", Failed(128, "fatal: not a git repository"));
  EXPECT_TRUE(ReadStatus(git, "/r").not_a_repo);
  EXPECT_EQ(git.calls.size(), 1u);
}

}  // namespace
}  // namespace quillon::git
