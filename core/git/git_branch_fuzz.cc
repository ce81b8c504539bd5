// libFuzzer target: ParseBranches on arbitrary `git branch -a` output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/git_branch.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quillon::git::BranchList list = quillon::git::ParseBranches(input);
  bool current_found = list.current.empty();
  for (const quillon::git::BranchEntry& e : list.branches) {
    Check(e.name.size() <= size);
    // Names come out trimmed of blanks at both ends.
    Check(e.name.empty() || (e.name.front() != ' ' && e.name.back() != ' '));
    if (e.active && e.name == list.current) current_found = true;
  }
  Check(current_found);
  return 0;
}
