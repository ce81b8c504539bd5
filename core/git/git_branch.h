// Reading `git branch -a` into the branch list the IDE shows.
#ifndef QUILLON_CORE_GIT_GIT_BRANCH_H_
#define QUILLON_CORE_GIT_GIT_BRANCH_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct BranchEntry {
  std::string name;  // as git prints it, marker and indentation removed
  bool active = false;
};

struct BranchList {
  std::vector<BranchEntry> branches;  // git's order, nothing filtered
  std::string current;                // the active entry's name, or empty
};

// Each non-empty line is one entry; a line starting with "*" is the
// current branch. Leading asterisks and spaces are dropped from the name,
// so other markers (git's "+" for a branch checked out elsewhere) stay.
BranchList ParseBranches(std::string_view output);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_BRANCH_H_
