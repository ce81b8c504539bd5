// libFuzzer target: ParseGoModules on arbitrary `go list -m all` output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/venv/package_parsers.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = quillon::venv::ParseGoModules(input);
  Check(entries.size() <= size);
  for (const auto& e : entries) {
    Check(!e.name.empty());
    Check(e.name.find_first_of(" \t\n\r") == std::string::npos);
    const std::string version = e.version.get<std::string>();
    Check(!version.empty() && version.find_first_of(" \t\n\r") == std::string::npos);
  }
  return 0;
}
