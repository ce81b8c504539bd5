#include "core/git/checkout.h"

#include <gtest/gtest.h>

#include "core/testing/fake_git_runner.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;

TEST(CheckoutTest, BranchEndsWithDashDashAndRefusals) {
  FakeRunner git;
  ASSERT_TRUE(CheckoutBranch(git, "/r", "feature").ok());
  EXPECT_EQ(git.Lines(), V{"checkout feature --"});
  EXPECT_EQ(CheckoutBranch(git, "/r", "").status().message(), "Branch name required");
  EXPECT_EQ(CheckoutBranch(git, "/r", "-b").status().message(), "Invalid branch name: -b");
  EXPECT_EQ(git.calls.size(), 1u);
}

TEST(CheckoutTest, TrackBranch) {
  struct Case {
    const char* branch;
    const char* remote;
    const char* current;  // what rev-parse answers; nullptr: it fails
    const char* want;     // the last call, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"dev", "origin", "main", "branch --set-upstream-to=origin/dev --end-of-options dev", true},
      {"", "up", "main", "branch --set-upstream-to=up/main --end-of-options main", true},
      {"", "origin", nullptr, "Could not detect current branch", false},
      {"-x", "origin", "main", "Invalid branch name: -x", false},
      {"dev", "-o", "main", "Invalid remote name: -o", false},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.On("rev-parse", c.current ? Ran(std::string(c.current) + "\n") : Failed(128, "fatal"));
    const Result<GitResult> out = TrackBranch(git, TrackRequest{"/r", c.branch, c.remote});
    ASSERT_EQ(out.ok(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? git.calls.back().line : out.status().message(), c.want);
  }
}

TEST(CheckoutTest, CommitModes) {
  struct Case {
    const char* ref;
    const char* file;
    CheckoutMode mode;
    const char* want;  // the call, or the refusal
  };
  const Case cases[] = {
      {"abc", "", CheckoutMode::kPreview, "checkout abc --"},
      {"abc", "", CheckoutMode::kResetHard, "reset --hard abc --"},
      {"abc", "a.txt", CheckoutMode::kResetHard, "checkout abc -- a.txt"},
      {"", "", CheckoutMode::kPreview, "Commit ref required"},
      {"--orphan=x", "", CheckoutMode::kPreview, "Invalid commit ref"},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    const Result<GitResult> out =
        CheckoutCommit(git, CommitCheckoutRequest{"/r", c.ref, c.file, c.mode});
    EXPECT_EQ(out.ok() ? git.calls.back().line : out.status().message(), c.want);
    if (out.ok()) {
      EXPECT_EQ(git.calls.back().limit, kCheckoutTimeLimit);
    }
  }
}

TEST(CheckoutTest, GitFailuresAreFailuresWithCredentialsMasked) {
  struct Case {
    const char* err;
    const char* want;
  };
  const Case cases[] = {
      {"fatal: could not read from 'https://tok@example.com/r'\n",
       "fatal: could not read from 'https://***@example.com/r'\n"},
      {"", "Operation failed"},  // only the commit checkout says so; a branch keeps git's silence
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.On("checkout", Failed(1, c.err));
    const Result<GitResult> branch = CheckoutBranch(git, "/r", "feature");
    EXPECT_EQ(branch.status().code(), StatusCode::kFailed);
    EXPECT_EQ(branch.status().message(), *c.err ? c.want : "");
    const Result<GitResult> commit =
        CheckoutCommit(git, CommitCheckoutRequest{"/r", "abc", "", {}});
    EXPECT_EQ(commit.status().code(), StatusCode::kFailed);
    EXPECT_EQ(commit.status().message(), c.want);
  }
}

}  // namespace
}  // namespace quillon::git
