// libFuzzer target for ParseNumstat.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/git_numstat.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t records = 1;
  for (char c : input) records += c == '\0';
  const auto changes = quillon::git::ParseNumstat(input);
  Check(changes.size() <= records);
  for (const quillon::git::FileChange& c : changes) {
    Check(c.additions >= 0 && c.deletions >= 0);
    Check(!c.binary || (c.additions == 0 && c.deletions == 0));
    Check(c.path.find('\0') == std::string::npos);
  }
  return 0;
}
