#include "core/git/git_pull.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::git {
namespace {

TEST(AuthFailureTest, Cases) {
  struct Case {
    const char* out;
    const char* err;
    bool want;
  };
  const Case cases[] = {
      {"", "", false},
      {"", "fatal: Authentication failed for 'https://h/r.git/'\n", true},
      {"", "fatal: authentication failed\n", false},
      {"", "fatal: could not read Username for 'http://127.0.0.1:1': terminal prompts disabled\n",
       true},
      {"", "remote: Invalid username or token.\n", true},
      {"", "error: The requested URL returned error: 403\n", true},
      {"", "error: The requested URL returned error: 404\n", false},
      {"HTTP 4", "01 Unauthorized", true},
      {"Bad credentials", "", true},
      {"", "Command timed out", false},
      {"", "fatal: 'origin' does not appear to be a git repository\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAuthFailure(c.out, c.err), c.want) << "out: " << c.out << " err: " << c.err;
  }
}

std::string Show(const PullFlags& f) {
  std::string s;
  s += f.has_conflicts ? "C" : "-";
  s += f.needs_reconcile ? "R" : "-";
  s += f.no_remote ? "N" : "-";
  s += f.already_up_to_date ? "U" : "-";
  s += f.rebase_conflict ? "B" : "-";
  s += f.unrelated_histories ? "H" : "-";
  return s;
}

TEST(PullFlagsTest, Cases) {
  struct Case {
    bool ok;
    const char* out;
    const char* err;
    const char* want;  // C R N U B H
  };
  const Case cases[] = {
      {true, "Already up to date.\n", "", "---U--"},
      {true, "Already up-to-date.\n", "", "---U--"},
      {false, "CONFLICT (content): Merge conflict in a.txt\n", "", "C-----"},
      {true, "Updating 1..2\n fix CONFLICT wording\n", "", "------"},
      {true, "rebase: fix the conflict view\n", "", "------"},
      // A rebase that stops, as each backend words it.
      {false, "Auto-merging a.txt\nCONFLICT (content): Merge conflict in a.txt\n",
       "Rebasing (1/1)\nerror: could not apply 3f041f5... 3\n"
       "hint: Resolve all conflicts manually, mark them as resolved with\n"
       "hint: \"git add/rm <conflicted_files>\", then run \"git rebase --continue\".\n"
       "Could not apply 3f041f5... 3\n",
       "C---B-"},
      {false, "Applying: 3\nCONFLICT (content): Merge conflict in a.txt\n",
       "error: Failed to merge in the changes.\nPatch failed at 0001 3\n"
       "Resolve all conflicts manually, mark them as resolved with\n"
       "\"git add/rm <conflicted_files>\", then run \"git rebase --continue\".\n",
       "C---B-"},
      // git 2.30's hint on a pull that names no strategy speaks of rebasing;
      // the merge that follows is no rebase, and neither is a file's name.
      {false,
       "Auto-merging a.txt\nCONFLICT (content): Merge conflict in a.txt\n"
       "Automatic merge failed; fix conflicts and then commit the result.\n",
       "hint: Pulling without specifying how to reconcile divergent branches is\n"
       "hint:   git config pull.rebase false  # merge (the default strategy)\n"
       "hint:   git config pull.rebase true   # rebase\n",
       "C-----"},
      {false,
       "Auto-merging docs/rebase.md\nCONFLICT (content): Merge conflict in docs/rebase.md\n"
       "Automatic merge failed; fix conflicts and then commit the result.\n",
       "", "C-----"},
      {false, "",
       "hint: You have divergent branches and need to specify how to reconcile them.\n"
       "fatal: Need to specify how to reconcile divergent branches.\n",
       "-R----"},
      // git 2.30's hint on a pull that names no strategy is no refusal.
      {true, "Already up to date.\n",
       "hint: Pulling without specifying how to reconcile divergent branches is\n"
       "hint: discouraged. You can squelch this message by running one of the following\n",
       "---U--"},
      {false, "", "fatal: 'nowhere' does not appear to be a git repository\n", "--N---"},
      {false, "", "There is no tracking information for the current branch.\n", "--N---"},
      {false, "", "fatal: No Upstream configured\n", "--N---"},
      {false, "", "fatal: no remote here\n", "------"},
      {false, "", "fatal: refusing to merge unrelated histories\n", "-----H"},
      {false, "", "Command timed out", "------"},
      {false, "Merge conf", "lict in x", "C-----"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ReadPullOutput(c.ok, c.out, c.err)), c.want)
        << "ok: " << c.ok << " out: " << c.out << " err: " << c.err;
  }
}

TEST(UnmergedEntryTest, Cases) {
  struct Case {
    const char* porcelain;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"UU a.txt\n", true},
      {" M a.txt\nAA b.txt\n", true},
      {"DU x\n", true},
      {"UD x\n", true},
      {"AU x\nUA y\nDD z\n", false},
      {"U\n", false},
      {"?? UU\n", false},
      {"  UU x\n", true},  // the leading blanks of the whole output are trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasUnmergedEntry(c.porcelain), c.want) << "porcelain: " << c.porcelain;
  }
}

}  // namespace
}  // namespace quillon::git
