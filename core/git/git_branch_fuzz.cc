// libFuzzer target: ParseBranches on arbitrary `git branch -a` output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/git/git_branch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quillon::git::BranchList list = quillon::git::ParseBranches(input);
  bool current_found = list.current.empty();
  for (const quillon::git::BranchEntry& e : list.branches) {
    if (e.name.size() > size) std::abort();
    // Names come out trimmed of blanks at both ends.
    if (!e.name.empty() && (e.name.front() == ' ' || e.name.back() == ' ')) std::abort();
    if (e.active && e.name == list.current) current_found = true;
  }
  if (!current_found) std::abort();
  return 0;
}
