// libFuzzer target: ParseNpmList and ParsePackageManifest on arbitrary
// npm output and package.json text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/venv/package_parsers.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto listed = quillon::venv::ParseNpmList(input)) {
    for (const auto& e : *listed) {
      (void)e.version.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
  }
  if (const auto manifest = quillon::venv::ParsePackageManifest(input)) {
    Check(manifest->size() <= size);
  }
  return 0;
}
