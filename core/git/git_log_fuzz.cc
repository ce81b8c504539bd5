// libFuzzer target: ParseLog on arbitrary log output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/git_log.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = quillon::git::ParseLog(input);
  Check(entries.size() <= size);
  for (const quillon::git::CommitEntry& e : entries) {
    Check(!e.full_hash.empty() && e.hash.size() <= 8);
    Check(e.full_hash.compare(0, e.hash.size(), e.hash) == 0);
    Check(e.date.size() == 19 && e.date[10] == 'T');
  }
  quillon::git::ParseDecimal(input.substr(0, 64));
  return 0;
}
