#include "core/git/git_branch.h"

#include "core/base/path_contain.h"

namespace quillon::git {

BranchList ParseBranches(std::string_view output) {
  BranchList list;
  std::string_view rest = TrimBlanks(output);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    BranchEntry entry;
    entry.active = line.front() == '*';
    const size_t start = line.find_first_not_of("* ");
    line = start == std::string_view::npos ? std::string_view() : line.substr(start);
    entry.name = std::string(TrimBlanks(line));
    if (entry.active) list.current = entry.name;
    list.branches.push_back(std::move(entry));
  }
  return list;
}

}  // namespace quillon::git
