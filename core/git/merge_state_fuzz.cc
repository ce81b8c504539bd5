// libFuzzer target: the repository probe's output and the "-z" listings of
// git status. The probe's state paths are only looked at (stat), relative
// to a folder that does not exist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/merge_state.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

// The probe's lines: a last line without its LF still counts. A folder's
// name may hold line feeds, so the probe's six entries can span more lines.
std::size_t LineCount(std::string_view text) {
  const std::size_t lf = std::count(text.begin(), text.end(), '\n');
  return lf + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto probe = quillon::git::ReadRepoProbe(input, "/nonexistent-quillon-fuzz")) {
    Check(LineCount(input) >= 6);
    Check(!probe->top.empty() && input.substr(0, probe->top.size()) == probe->top);
    Check(input[probe->top.size()] == '\n');
  }

  const std::vector<std::string> names = quillon::git::NulSeparatedNames(input);
  std::size_t total = 0;
  for (const std::string& name : names) {
    Check(!name.empty() && name.find('\0') == std::string::npos);
    total += name.size() + 1;
  }
  Check(total <= size + 1);

  // Every unmerged path comes from an entry "XY <path>" of the listing.
  const std::vector<std::string> unmerged = quillon::git::UnmergedFromStatusZ(input);
  Check(unmerged.size() <= names.size());
  for (const std::string& path : unmerged) {
    Check(!path.empty());
    Check(std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name.size() == path.size() + 3 && name.compare(3, std::string::npos, path) == 0;
    }));
  }
  // Changed paths come from entries too, and never from unmerged ones.
  const std::vector<std::string> changed = quillon::git::WorkTreeChangedFromStatusZ(input);
  Check(changed.size() <= names.size());
  for (const std::string& path : changed) {
    Check(std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name.size() == path.size() + 3 && name.compare(3, std::string::npos, path) == 0 &&
             name[1] == 'M';
    }));
  }
  return 0;
}
