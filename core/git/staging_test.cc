#include "core/git/staging.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;
using namespace std::string_literals;

TEST(StagingTest, StageAllOrNamedPaths) {
  FakeRunner git;
  EXPECT_TRUE(StageFiles(git, "/r", {}).ok());
  // Any number of paths, of any length, reach git in a file of their own.
  const std::string long_path(200000, 'p');
  EXPECT_TRUE(StageFiles(git, "/r", {"a b", "-c", "new\nline", long_path}).ok());
  EXPECT_EQ(git.Lines(), (V{"add -A", "add --pathspec-from-file=<file> --pathspec-file-nul"}));
  EXPECT_EQ(git.calls[1].files, V{"a b\0-c\0new\nline\0"s + long_path + "\0"s});
  // A NUL would split one path into two.
  const Result<GitResult> nul = StageFiles(git, "/r", {std::string("a\0b", 3)});
  EXPECT_EQ(nul.status().message(), "Path must not hold a NUL character");
  EXPECT_EQ(git.calls.size(), 2u);
}

TEST(StagingTest, CommitMessages) {
  FakeRunner git;
  GitResult run;
  EXPECT_EQ(CommitStaged(git, "/r", "", &run).message(), "Commit message required");
  EXPECT_TRUE(git.calls.empty());
  EXPECT_TRUE(CommitStaged(git, "/r", "-m x", &run).ok());
  const std::string long_message = "subject\n\n" + std::string(200000, 'b') + "\n# kept\n";
  EXPECT_TRUE(CommitStaged(git, "/r", long_message, &run).ok());
  EXPECT_EQ(git.Lines(), (V{"commit -F <file>", "commit -F <file>"}));
  EXPECT_EQ(git.calls[0].files, V{"-m x"});
  EXPECT_EQ(git.calls[1].files, V{long_message});
  EXPECT_EQ(CommitStaged(git, "/r", std::string("a\0b", 3), &run).message(),
            "Commit message must not hold a NUL character");
  EXPECT_EQ(git.calls.size(), 2u);

  FakeRunner silent;
  silent.On("commit", Failed(1, "", ""));
  const Status failed = CommitStaged(silent, "/r", "m", &run);
  EXPECT_EQ(failed.code(), StatusCode::kFailed);
  EXPECT_EQ(failed.message(), "Commit failed (exit code 1)");
  FakeRunner told;
  told.On("commit", Failed(1, "", "nothing to commit, working tree clean\n"));
  const Status nothing = CommitStaged(told, "/r", "m", &run);
  EXPECT_EQ(nothing.message(), "nothing to commit, working tree clean");
  // Nothing staged is the user's state: refused, not a failure.
  EXPECT_EQ(nothing.code(), StatusCode::kInvalidArgument);
  FakeRunner hooked;
  hooked.On("commit", Failed(1, "pre-commit hook said no\n", "nothing to commit\n"));
  EXPECT_EQ(CommitStaged(hooked, "/r", "m", &run).code(), StatusCode::kFailed);
}

TEST(StagingTest, DeleteDecidesByWhatGitSays) {
  struct Case {
    GitResult ls_files;
    const char* want_call;  // the call after ls-files, "" for none
    bool removed_from_disk;
    StatusCode code;
  };
  const Case cases[] = {
      {Ran("f\n"), "--literal-pathspecs rm -f -- f", false, StatusCode::kOk},
      {Failed(1, "error: pathspec 'f' did not match"), "", true, StatusCode::kOk},
      {Failed(128, "fatal: not a git repository (or any of the parent directories): .git"), "",
       true, StatusCode::kOk},
      {Failed(128, "fatal: Unable to create '/r/.git/index.lock': File exists."), "", false,
       StatusCode::kFailed},
      {Failed(-1, "Command timed out"), "", false, StatusCode::kFailed},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    dir.Write("f", "x");
    FakeRunner git;
    git.On("--literal-pathspecs ls-files", c.ls_files);
    const Status status = DeletePath(git, dir.path(), "f");
    EXPECT_EQ(status.code(), c.code) << c.ls_files.stderr_text;
    EXPECT_EQ(git.calls[0].line, "--literal-pathspecs ls-files --error-unmatch -- f");
    EXPECT_EQ(git.calls.size() > 1 ? git.calls[1].line : "", c.want_call);
    EXPECT_EQ(!std::filesystem::exists(dir.Sub("f")), c.removed_from_disk)
        << c.ls_files.stderr_text;
  }
}

TEST(StagingTest, DeleteRefusals) {
  test::ScratchDir dir;
  dir.MakeDir(".GIT");
  dir.MakeDir(".git");
  FakeRunner git;
  git.On("--literal-pathspecs ls-files", Failed(1, ""));
  EXPECT_EQ(DeletePath(git, dir.path(), "").message(), "File path required");
  EXPECT_EQ(DeletePath(git, dir.path(), "../x").message(), "Path is outside the repository: ../x");
  EXPECT_EQ(DeletePath(git, dir.path(), ".git/config").message(),
            "Refusing to delete inside .git: .git/config");
  EXPECT_TRUE(git.calls.empty());
  const Status missing = DeletePath(git, dir.path(), "gone");
  EXPECT_EQ(missing.code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), "File not found: gone");
}

}  // namespace
}  // namespace quillon::git
