// libFuzzer target: ParseStatus on arbitrary `git status --porcelain -b`
// output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/git_status.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

void CheckEntries(const std::vector<quillon::git::StatusEntry>& entries) {
  for (const quillon::git::StatusEntry& e : entries) {
    Check(e.path.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quillon::git::StatusReport report = quillon::git::ParseStatus(input);

  Check(report.branch.find('\n') == std::string::npos);
  Check(report.branch.find("...") == std::string::npos);
  CheckEntries(report.changed);
  CheckEntries(report.staged);
  CheckEntries(report.untracked);
  // Each entry takes a line of at least two characters.
  const std::size_t lines = std::count(input.begin(), input.end(), '\n') + 1;
  const std::size_t entries =
      report.changed.size() + report.staged.size() + report.untracked.size();
  Check(entries <= lines && entries * 2 <= size);
  for (const quillon::git::StatusEntry& e : report.untracked) Check(e.change == 0);
  for (const quillon::git::StatusEntry& e : report.staged) Check(e.change != ' ');
  return 0;
}
