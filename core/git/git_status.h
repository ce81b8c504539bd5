// Reading `git status --porcelain -b` into the three lists the IDE shows.
#ifndef QUILLON_CORE_GIT_GIT_STATUS_H_
#define QUILLON_CORE_GIT_GIT_STATUS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct StatusEntry {
  std::string path;  // as git prints it (renames keep "old -> new")
  char change = 0;   // git's letter; 0 for untracked entries
};

struct StatusReport {
  std::string branch;
  std::vector<StatusEntry> changed;    // work-tree change only
  std::vector<StatusEntry> staged;     // any index change (also unmerged)
  std::vector<StatusEntry> untracked;  // "??"
};

StatusReport ParseStatus(std::string_view porcelain);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_STATUS_H_
