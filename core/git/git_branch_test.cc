#include "core/git/git_branch.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

std::string Show(const BranchList& list) {
  std::string s;
  for (const BranchEntry& e : list.branches) s += "[" + e.name + (e.active ? "*" : "") + "]";
  return s + " current=" + list.current;
}

TEST(GitBranchTest, Cases) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"* main\n  feature\n  remotes/origin/HEAD -> origin/main\n  remotes/origin/main\n",
       "[main*][feature][remotes/origin/HEAD -> origin/main][remotes/origin/main] current=main"},
      {"* (HEAD detached at 1a2b3c4)\n  main\n",
       "[(HEAD detached at 1a2b3c4)*][main] current=(HEAD detached at 1a2b3c4)"},
      {"+ feature\n* main\n", "[+ feature][main*] current=main"},
      {"", " current="},
      {"\n\n", " current="},
      {"  a\n\n  b\n", "[a][b] current="},
      {"*\n", "[*] current="},
      {"* * odd\n", "[odd*] current=odd"},
      {"  main  \r\n", "[main] current="},
      {"* one\n* two\n", "[one*][two*] current=two"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ParseBranches(c.input)), c.want) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace quillon::git
