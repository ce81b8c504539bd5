// libFuzzer target: the npm list and package.json readers on arbitrary
// text, read whole and in two pieces cut anywhere: both give the same
// listing, and every entry is a name and a version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/testing/listing_split.h"
#include "core/venv/package_parsers.h"

using quillon::test::Check;
namespace venv = quillon::venv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const size_t cut = data[0] % size;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (auto make : {&venv::NpmListReader, &venv::PackageManifestReader}) {
    const auto whole = quillon::test::ReadWholeAndSplit(make, input, cut);
    if (!whole) continue;
    for (const auto& e : whole->entries) {
      Check(e.size() == 2 && e["name"].is_string() && e.contains("version"));
      (void)e.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
  }
  return 0;
}
