// libFuzzer target for IndexGitlinks: any bytes as a repository's index.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/git/read_guard.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const size_t hash : {size_t{20}, size_t{32}}) {
    const auto links = quillon::git::IndexGitlinks(input, hash);
    if (!links) continue;
    // Each gitlink takes an entry of at least 62 bytes.
    Check(links->size() * (40 + hash + 2) <= size);
    for (const auto& path : *links) Check(path.find('\0') == std::string::npos);
  }
  return 0;
}
