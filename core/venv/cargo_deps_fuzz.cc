// libFuzzer target: ParseCargoDependencies on arbitrary Cargo.toml text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/venv/package_parsers.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = quillon::venv::ParseCargoDependencies(input);
  if (!entries) {
    Check(!quillon::venv::IsValidUtf8(input));
    return 0;
  }
  for (const auto& e : *entries) {
    Check(e.name.find('\n') == std::string::npos);
    Check(e.name.find('=') == std::string::npos);
    const std::string version = e.version.get<std::string>();
    Check(version.find('\n') == std::string::npos);
    Check(version.empty() || (version.front() != '"' && version.back() != '"'));
  }
  return 0;
}
