/*
 * Drives CompleteMerge, AbortMerge and ReadMergeState through a scripted runner. Each test
 * registers git answers for command lines and builds a repository state from real files under a
 * scratch folder's .git. It then checks the result kind, the error or note, and the exact git
 * command lines issued. Commands given no answer still have to succeed: staging is never scripted,
 * yet CompleteMerge has to get past it to reach the checks that follow.
 */
#include "core/git/merge_finish.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using namespace std::string_literals;

using V = std::vector<std::string>;
using Kind = MergeFinish::Kind;

// Holds all three conflict-marker strings that the scan looks for.
constexpr char kMarked[] = "<<<<<<< HEAD\na\n=======\nb\n>>>>>>> x\n";

// The probe's answer for a repository at `top` in the middle of `state`
// (a file or folder name under .git, created here).
GitResult ProbeAnswer(const test::ScratchDir& dir, const std::string& state) {
  // rebase-merge must be a directory, because the probe reader tests it with IsDirectory. The
  // other states are tested as regular files.
  if (state == "rebase-merge") {
    dir.MakeDir(".git/rebase-merge");
  } else if (!state.empty()) {
    dir.MakeDir(".git");
    dir.Write(".git/" + state, "x\n");
  }
  // The probe output is the top folder followed by the five state paths, in the order
  // RepoProbeArgs asks for them. ReadRepoProbe joins those paths with the folder, so the markers
  // reflect which files exist under dir/.git.
  return Ran(dir.path() +
             "\n.git/MERGE_HEAD\n.git/rebase-merge\n.git/rebase-apply\n"
             ".git/CHERRY_PICK_HEAD\n.git/REVERT_HEAD\n");
}

TEST(MergeFinishTest, NothingInProgressCommitsNothing) {
  test::ScratchDir dir;
  FakeRunner git;
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, ""));
  const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path());
  EXPECT_EQ(finish.kind, Kind::kRefused);
  EXPECT_EQ(finish.error, "没有正在进行的合并");
  // Only the probe runs: with no operation in progress, nothing is staged or committed.
  EXPECT_EQ(git.calls.size(), 1u);
}

TEST(MergeFinishTest, WorkTreeOutsideTheWorkspaceIsRefused) {
  test::ScratchDir dir;
  FakeRunner git;
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "MERGE_HEAD"));
  // The workspace is the subfolder "ws" while the repository top is dir.path(), so the containment
  // check fails before the operation is looked at.
  const MergeFinish finish = CompleteMerge(git, dir.path(), dir.Sub("ws"));
  EXPECT_EQ(finish.kind, Kind::kRefused);
  EXPECT_EQ(finish.error, "Repository is outside the workspace");
  EXPECT_EQ(git.calls.size(), 1u);
}

// The unmerged listing reports a.txt again after --unresolve, so only -b.txt is reset. ok.txt has
// no markers and appears nowhere in the result.
TEST(MergeFinishTest, MarkersLeftAreUnresolvedAgain) {
  test::ScratchDir dir;
  dir.Write("a.txt", kMarked);
  dir.Write("-b.txt", kMarked);
  dir.Write("ok.txt", "fine\n");
  FakeRunner git;
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "MERGE_HEAD"))
      .On("diff --cached --name-only -z", Ran("a.txt\0-b.txt\0ok.txt\0"s))
      .On("diff --name-only --diff-filter=U -z", Ran("a.txt\0"s));
  const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path());
  EXPECT_EQ(finish.kind, Kind::kMarkersLeft);
  EXPECT_EQ(finish.error, "以下文件仍有冲突标记未解决: a.txt, -b.txt");
  EXPECT_EQ(finish.files_with_markers, (V{"a.txt", "-b.txt"}));
  const V lines = git.Lines();
  // Skips the first call, the probe. "./-b.txt" keeps the dash name from reading as an option,
  // while reset takes it after "--".
  EXPECT_EQ(V(lines.begin() + 1, lines.end()),
            (V{"add -A -- :/ :(top,exclude,glob)**/.quillon_tmp*", "diff --cached --name-only -z",
               "update-index --unresolve ./a.txt", "update-index --unresolve ./-b.txt",
               "diff --name-only --diff-filter=U -z", "--literal-pathspecs reset HEAD -- -b.txt"}));
}

// A 50-byte budget stops the scan inside big.txt's 100 leading x's, so it is unchecked, not clean.
// The loop checks that the error names marked files in preference to unchecked ones.
TEST(MergeFinishTest, FileTooLargeToSearchIsNeverCommitted) {
  test::ScratchDir dir;
  // Markers only past the search budget; a file read to its end is clean.
  dir.Write("big.txt", std::string(100, 'x') + kMarked);
  dir.Write("ok.txt", "fine\n");
  dir.Write("a.txt", kMarked);
  for (const bool with_marked : {false, true}) {
    FakeRunner git;
    git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "MERGE_HEAD"))
        .On("diff --cached --name-only -z",
            Ran(with_marked ? "big.txt\0ok.txt\0a.txt\0"s : "big.txt\0ok.txt\0"s))
        .On("diff --name-only --diff-filter=U -z", Ran(""));
    const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path(), 50);
    EXPECT_EQ(finish.kind, Kind::kMarkersLeft);
    EXPECT_EQ(finish.error, with_marked
                                ? "以下文件仍有冲突标记未解决: a.txt"
                                : "Cannot search these files for conflict markers (larger than 50 "
                                  "bytes, or unreadable), nothing committed: big.txt");
    EXPECT_EQ(finish.files_with_markers, with_marked ? V{"a.txt"} : V{});
    EXPECT_EQ(finish.files_unchecked, V{"big.txt"});
    const V lines = git.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "update-index --unresolve ./big.txt"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--literal-pathspecs reset HEAD -- big.txt"),
              lines.end());
    // No command line of any kind contains "commit".
    for (const std::string& line : lines) EXPECT_EQ(line.find("commit"), std::string::npos);
  }
  // Within the budget it is read to its end: marked.
  FakeRunner git;
  // The default budget reads big.txt to its end, so its markers are found.
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "MERGE_HEAD"))
      .On("diff --cached --name-only -z", Ran("big.txt\0"s));
  const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path());
  EXPECT_EQ(finish.files_with_markers, V{"big.txt"});
  EXPECT_TRUE(finish.files_unchecked.empty());
}

// Covers each commit outcome: success; "nothing to commit" arriving on standard output only; an
// empty-message failure that the retry fixes; an "Aborting" failure where the retry also fails;
// and any other failure, which is not retried.
TEST(MergeFinishTest, MergeCommitOutcomes) {
  struct Case {
    GitResult commit;
    GitResult retry;
    Kind kind;
    const char* error_or_note;
    const char* last_call;
  };
  const Case cases[] = {
      {Ran("[main abc] Merge\n"), Ran(), Kind::kCommitted, "", "commit --no-edit"},
      {Failed(1, "", "nothing to commit, working tree clean\n"), Ran(), Kind::kCommitted,
       "nothing to commit", "commit --no-edit"},
      {Failed(1, "Aborting commit due to empty commit message.\n"), Ran(), Kind::kCommitted, "",
       "commit -m Merge remote changes"},
      {Failed(1, "Aborting\n"), Failed(1, "hook refused\n"), Kind::kCommitFailed, "hook refused\n",
       "commit -m Merge remote changes"},
      {Failed(128, "fatal: index.lock\n"), Ran(), Kind::kCommitFailed, "fatal: index.lock\n",
       "commit --no-edit"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    FakeRunner git;
    git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "MERGE_HEAD"))
        .On("commit --no-edit", c.commit)
        .On("commit -m", c.retry);
    const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path());
    EXPECT_EQ(finish.kind, c.kind) << c.last_call;
    // Failed cases are judged by error and the others by note; an empty expected note means a
    // plain commit.
    EXPECT_EQ(c.kind == Kind::kCommitFailed ? finish.error : finish.note, c.error_or_note);
    EXPECT_EQ(git.calls.back().line, c.last_call);
  }
}

// rebase --continue fails, nothing is unmerged, and "diff --cached --quiet" is unscripted and
// succeeds, so the step is empty and rebase --skip runs.
TEST(MergeFinishTest, EmptyRebaseStepIsSkipped) {
  test::ScratchDir dir;
  FakeRunner git;
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "rebase-merge"))
      .On("-c core.editor=true rebase --continue",
          Failed(1, "", "No changes - did you forget to use 'git add'?\n"))
      .On("diff --name-only --diff-filter=U -z", Ran(""));
  const MergeFinish finish = CompleteMerge(git, dir.path(), dir.path());
  EXPECT_EQ(finish.kind, Kind::kCommitted);
  EXPECT_EQ(git.calls.back().line, "rebase --skip");

  FakeRunner staged;
  staged.On("rev-parse --show-toplevel", ProbeAnswer(dir, "rebase-merge"))
      .On("-c core.editor=true rebase --continue", Failed(1, "", "stopped\n"))
      .On("diff --cached --quiet", Failed(1, ""));
  const MergeFinish stopped = CompleteMerge(staged, dir.path(), dir.path());
  EXPECT_EQ(stopped.kind, Kind::kCommitFailed);
  EXPECT_EQ(stopped.error, "stopped\n");
}

TEST(MergeFinishTest, AbortAndStateFollowTheOperation) {
  test::ScratchDir dir;
  FakeRunner git;
  // CHERRY_PICK_HEAD selects "cherry-pick --abort" and the state "cherry-pick". The "diff
  // --name-only" answer supplies the unmerged paths a and b.
  git.On("rev-parse --show-toplevel", ProbeAnswer(dir, "CHERRY_PICK_HEAD"))
      .On("diff --name-only", Ran("a\0b\0"s));
  EXPECT_EQ(AbortMerge(git, dir.path()).ok, true);
  EXPECT_EQ(git.calls.back().line, "cherry-pick --abort");
  const MergeState state = ReadMergeState(git, dir.path());
  EXPECT_EQ(state.state, "cherry-pick");
  EXPECT_EQ(state.unmerged, (V{"a", "b"}));

  FakeRunner none;
  // A failed probe gives empty markers, so the abort falls back to "merge --abort" and the state
  // is nullopt.
  none.On("rev-parse", Failed(128, "fatal: not a git repository"));
  EXPECT_EQ(AbortMerge(none, dir.path()).ok, true);
  EXPECT_EQ(none.calls.back().line, "merge --abort");
  EXPECT_FALSE(ReadMergeState(none, dir.path()).state);
}

}  // namespace
}  // namespace quillon::git
