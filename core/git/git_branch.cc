#include "core/git/git_branch.h"

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {

BranchList ParseBranches(std::string_view output) {
  BranchList list;
  for (std::string_view line : text::SplitOn(text::StripCSpace(output), '\n')) {
    if (line.empty()) continue;
    BranchEntry entry;
    entry.active = line.front() == '*';
    const size_t start = line.find_first_not_of("* ");
    line = start == std::string_view::npos ? std::string_view() : line.substr(start);
    entry.name = std::string(text::StripCSpace(line));
    if (entry.active) list.current = entry.name;
    list.branches.push_back(std::move(entry));
  }
  return list;
}

}  // namespace quillon::git
