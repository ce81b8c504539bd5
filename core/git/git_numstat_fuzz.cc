// libFuzzer target for ParseNumstat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/git/git_numstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t records = 1;
  for (char c : input) records += c == '\0';
  const auto changes = quillon::git::ParseNumstat(input);
  if (changes.size() > records) abort();
  for (const quillon::git::FileChange& c : changes) {
    if (c.additions < 0 || c.deletions < 0) abort();
    if (c.binary && (c.additions != 0 || c.deletions != 0)) abort();
    if (c.path.find('\0') != std::string::npos) abort();
  }
  return 0;
}
