// libFuzzer target: ParseLog on arbitrary log output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/git/git_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = quillon::git::ParseLog(input);
  if (entries.size() > size) std::abort();
  for (const quillon::git::CommitEntry& e : entries) {
    if (e.full_hash.empty() || e.hash.size() > 8) std::abort();
    if (e.full_hash.compare(0, e.hash.size(), e.hash) != 0) std::abort();
    if (e.date.size() != 19 || e.date[10] != 'T') std::abort();
  }
  quillon::git::ParseDecimal(input.substr(0, 64));
  return 0;
}
