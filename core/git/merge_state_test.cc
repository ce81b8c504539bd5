/*
 * Checks the merge-state helpers against case tables. Marker sets are mapped to a state name and
 * to abort, finish and skip command lines. Probe output is read against real files in a scratch
 * folder, and the NUL-separated status listings are split. Markers builds OperationMarkers from a
 * string of letters, and Line joins Args with spaces, so each expected command line can be written
 * as one string.
 */
#include "core/git/merge_state.h"

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

// Each letter present sets one flag, so letter order, repeats and unknown letters make no
// difference: "MI" sets merge_head and rebase_merge only.
OperationMarkers Markers(const std::string& which) {
  OperationMarkers m;
  m.merge_head = which.find('M') != std::string::npos;
  m.rebase_merge = which.find('I') != std::string::npos;
  m.rebase_apply = which.find('A') != std::string::npos;
  m.cherry_pick_head = which.find('C') != std::string::npos;
  m.revert_head = which.find('R') != std::string::npos;
  return m;
}

// Arguments written as one line, for the case table.
std::string Line(const Args& args) {
  std::string line;
  // The first argument gets no leading space, so {"merge", "--abort"} becomes "merge --abort".
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

TEST(MergeStateTest, StateAbortAndFinishRanking) {
  struct Case {
    const char* markers;  // M merge, I rebase-merge, A rebase-apply, C cherry-pick, R revert
    const char* state;    // "" for none
    const char* abort;
    const char* finish;  // "" for none
    const char* skip;    // "" for none
  };
  // The rows pairing M with another marker show two different rankings. MergeStateName puts rebase
  // ahead of merge ("MI" gives rebase-interactive) but merge ahead of cherry-pick and revert ("MR"
  // gives "merge"). AbortArgs and FinishArgs still act on the revert or cherry-pick. "IA" shows
  // rebase-merge outranking rebase-apply, and "CR" shows cherry-pick outranking revert.
  const Case cases[] = {
      {"", "", "merge --abort", "", ""},
      {"M", "merge", "merge --abort", "commit --no-edit", ""},
      {"I", "rebase-interactive", "rebase --abort", "-c core.editor=true rebase --continue",
       "rebase --skip"},
      {"A", "rebase", "rebase --abort", "-c core.editor=true rebase --continue", "rebase --skip"},
      {"IA", "rebase-interactive", "rebase --abort", "-c core.editor=true rebase --continue",
       "rebase --skip"},
      {"MI", "rebase-interactive", "rebase --abort", "-c core.editor=true rebase --continue",
       "rebase --skip"},
      {"C", "cherry-pick", "cherry-pick --abort", "-c core.editor=true cherry-pick --continue",
       "cherry-pick --skip"},
      {"R", "revert", "revert --abort", "-c core.editor=true revert --continue", "revert --skip"},
      {"CR", "cherry-pick", "cherry-pick --abort", "-c core.editor=true cherry-pick --continue",
       "cherry-pick --skip"},
      {"MR", "merge", "revert --abort", "-c core.editor=true revert --continue", "revert --skip"},
      {"MC", "merge", "cherry-pick --abort", "-c core.editor=true cherry-pick --continue",
       "cherry-pick --skip"},
  };
  for (const Case& c : cases) {
    const OperationMarkers m = Markers(c.markers);
    EXPECT_EQ(MergeStateName(m).value_or(""), c.state) << c.markers;
    EXPECT_EQ(Line(AbortArgs(m)), c.abort) << c.markers;
    const auto finish = FinishArgs(m);
    EXPECT_EQ(finish ? Line(finish->finish) : "", c.finish) << c.markers;
    EXPECT_EQ(finish ? Line(finish->skip) : "", c.skip) << c.markers;
    // kMergeCommit is expected only for the lone "M" row; every other row with a finish, including
    // "MR" and "MC", expects kContinue.
    if (finish) {
      EXPECT_EQ(finish->kind == Finish::kMergeCommit, std::string(c.markers) == "M") << c.markers;
    }
  }
}

// Each marker counts only when it has the right file type. A folder named CHERRY_PICK_HEAD and a
// file named rebase-merge are both ignored, and REVERT_HEAD is absent, so only merge_head and
// rebase_apply come out true.
TEST(MergeStateTest, ReadProbeLooksAtTheFileSystem) {
  test::ScratchDir dir;
  dir.MakeDir(".git/rebase-apply");
  dir.Write(".git/MERGE_HEAD", "abc\n");
  dir.MakeDir(".git/CHERRY_PICK_HEAD");  // a folder does not count as the file
  dir.Write(".git/rebase-merge", "");    // nor a file as the folder
  // Six lines: the top folder, then the five state paths in the fixed order of OperationMarkers.
  // Four paths are relative to the folder git ran in, and the last one is absolute.
  const std::string out = dir.path() +
                          "\n.git/MERGE_HEAD\n.git/rebase-merge\n.git/rebase-apply\n"
                          ".git/CHERRY_PICK_HEAD\n" +
                          dir.path() + "/.git/REVERT_HEAD\n";
  const auto probe = ReadRepoProbe(out, dir.path());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->top, dir.path());
  EXPECT_TRUE(probe->markers.merge_head);
  EXPECT_FALSE(probe->markers.rebase_merge);
  EXPECT_TRUE(probe->markers.rebase_apply);
  EXPECT_FALSE(probe->markers.cherry_pick_head);
  EXPECT_FALSE(probe->markers.revert_head);
}

TEST(MergeStateTest, ReadProbeRejectsOddOutput) {
  // Refused inputs: empty output, a lone line feed, a top line with no paths, four paths, a blank
  // line among the paths, and seven plain lines. Exactly six lines are accepted even when the
  // paths are arbitrary names such as "a" to "e".
  for (const char* out : {"", "\n", "/top\n", "/top\na\nb\nc\nd\n", "/top\na\nb\n\nc\nd\ne\n",
                          "/top\na\nb\nc\nd\ne\nf\n"}) {
    EXPECT_FALSE(ReadRepoProbe(out, "/")) << out;
  }
  EXPECT_TRUE(ReadRepoProbe("/top\na\nb\nc\nd\ne\n", "/"));
  // Line feeds in the paths (legal in folder names) are read from the end.
  const std::string names =
      "/MERGE_HEAD\n/g\nd/rebase-merge\n/g\nd/rebase-apply\n"
      "/g\nd/CHERRY_PICK_HEAD\n/g\nd/REVERT_HEAD\n";
  // The top "/t\nop" and the git folder "/g\nd" both hold line feeds. The eleven lines are split
  // from the end, by each path ending in its state name under one shared git folder.
  const std::optional<RepoProbe> odd = ReadRepoProbe("/t\nop\n/g\nd" + names, "/");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->top, "/t\nop");
  // Paths that do not end in the names asked for, or a git folder that is
  // not the same for all: no shape to read.
  EXPECT_FALSE(
      ReadRepoProbe("/t\nop\n/g\nd/MERGE_HEAD\n/g\nd/b\n/g\nd/c\n/g\nd/d\n/g\nd/e\n", "/"));
  // Here the MERGE_HEAD path lies under "/x" while the others lie under "/g\nd", so there is no
  // single git folder and the probe is refused.
  EXPECT_FALSE(
      ReadRepoProbe("/t\nop\n/x/MERGE_HEAD\n/g\nd/rebase-merge\n/g\nd/rebase-apply\n"
                    "/g\nd/CHERRY_PICK_HEAD\n/g\nd/REVERT_HEAD\n",
                    "/"));
  EXPECT_NE(Line(RepoProbeArgs()).find("--git-path MERGE_HEAD"), std::string::npos);
}

// Entries end at each NUL. A double NUL yields an empty entry, which is dropped. Multibyte UTF-8
// bytes are kept as they are, and a last entry without its NUL still counts.
TEST(MergeStateTest, NulNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(NulSeparatedNames(""), V{});
  EXPECT_EQ(NulSeparatedNames(std::string("a\0b c\0", 6)), (V{"a", "b c"}));
  EXPECT_EQ(NulSeparatedNames(std::string("a\0\0d/\xE4\xB8\xAD", 8)), (V{"a", "d/\xE4\xB8\xAD"}));
  EXPECT_EQ(NulSeparatedNames("tail-without-nul"), V{"tail-without-nul"});
}

TEST(MergeStateTest, UnmergedFromStatus) {
  struct Case {
    std::string out;
    std::vector<std::string> want;
  };
  using namespace std::string_literals;
  // Only UU, AA, DU and UD are taken, so AU, UA and DD give nothing. After a rename entry, the
  // next field is its source path and not an entry, so "UU old" is skipped. Entries too short to
  // hold "XY <path>", including "UU " with an empty path, are dropped. Paths under -z are taken
  // verbatim, with spaces and quotes kept.
  const Case cases[] = {
      {"UU a.txt\0AA b\0DU c\0UD d\0"s, {"a.txt", "b", "c", "d"}},
      {"AU a\0UA b\0DD c\0 M d\0?? e\0"s, {}},
      {"R  new\0UU old\0UU real\0"s, {"real"}},  // the rename's second field is not an entry
      {"UU sub/\xE4\xB8\xAD \"q\".txt\0"s, {"sub/\xE4\xB8\xAD \"q\".txt"}},
      {"UU\0U\0UU \0"s, {}},
      {""s, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UnmergedFromStatusZ(c.out), c.want) << c.out;
}

TEST(MergeStateTest, WorkTreeChangedFromStatus) {
  using namespace std::string_literals;
  using V = std::vector<std::string>;
  EXPECT_EQ(WorkTreeChangedFromStatusZ(" M a\0MM b\0M  c\0UU d\0?? e\0RM new\0old\0 D f\0"s),
            (V{"a", "b", "new"}));
  EXPECT_EQ(WorkTreeChangedFromStatusZ(""s), V{});
  // The commit a rebase, cherry-pick or revert is applying; none for a merge.
  EXPECT_EQ(StepCommitRef(Markers("A")), "REBASE_HEAD");
  // StepCommitRef ranks like MergeStateName, so "MC" reads as a plain merge and gives nullopt,
  // even though AbortArgs aborts the cherry-pick.
  EXPECT_EQ(StepCommitRef(Markers("MC")), std::nullopt);
  EXPECT_EQ(StepCommitRef(Markers("C")), "CHERRY_PICK_HEAD");
  EXPECT_EQ(StepCommitRef(Markers("R")), "REVERT_HEAD");
  EXPECT_EQ(StepCommitRef(Markers("")), std::nullopt);
}

}  // namespace
}  // namespace quillon::git
