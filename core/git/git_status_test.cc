#include "core/git/git_status.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

std::string Show(const std::vector<StatusEntry>& list) {
  std::string s;
  for (const auto& e : list)
    s += "[" + e.path + "|" + (e.change ? std::string(1, e.change) : "") + "]";
  return s;
}

TEST(GitStatusTest, BranchLine) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"## main...origin/main [ahead 1, behind 2]\n", "main"},
      {"## main\n", "main"},
      {"## No commits yet on main\n", "No commits yet on main"},
      {"## HEAD (no branch)\n", "HEAD (no branch)"},
      {"##   feature/x  \n", "feature/x"},
      {"##\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStatus(c.input).branch, c.want) << "input: " << c.input;
  }
}

TEST(GitStatusTest, Entries) {
  struct Case {
    const char* input;
    const char* changed;
    const char* staged;
    const char* untracked;
  };
  const Case cases[] = {
      {"## m\n M src/a.txt\n", "[src/a.txt|M]", "", ""},
      {"## m\n D gone.txt\n", "[gone.txt|D]", "", ""},
      {"## m\nM  src/a.txt\n", "", "[src/a.txt|M]", ""},
      {"## m\nMM src/a.txt\n", "", "[src/a.txt|M]", ""},
      {"## m\nAM new.txt\n", "", "[new.txt|A]", ""},
      {"## m\n?? notes.txt\n", "", "", "[notes.txt|]"},
      {"## m\nR  old.txt -> new.txt\n", "", "[old.txt -> new.txt|R]", ""},
      {"## m\nUU both.txt\nDU x\n", "", "[both.txt|U][x|D]", ""},
      {"## m\n?? \"tab\\there\"\n", "", "", "[\"tab\\there\"|]"},
      {"## m\n?? \xE4\xB8\xAD.txt\n", "", "", "[\xE4\xB8\xAD.txt|]"},
      {"## m\nM\nMM\nMMM\nx\n", "", "[|M][|M]", ""},
      {"## m\n T link\n", "[link|T]", "", ""},
  };
  for (const Case& c : cases) {
    const StatusReport r = ParseStatus(c.input);
    EXPECT_EQ(Show(r.changed), c.changed) << "input: " << c.input;
    EXPECT_EQ(Show(r.staged), c.staged) << "input: " << c.input;
    EXPECT_EQ(Show(r.untracked), c.untracked) << "input: " << c.input;
  }
}

TEST(GitStatusTest, KeepsGitOrder) {
  const StatusReport r = ParseStatus("## m\n M b\n M a\n?? z\n?? y\n");
  EXPECT_EQ(Show(r.changed), "[b|M][a|M]");
  EXPECT_EQ(Show(r.untracked), "[z|][y|]");
}

}  // namespace
}  // namespace quillon::git
