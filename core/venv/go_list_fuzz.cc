// libFuzzer target: the `go list -m all` reader on arbitrary output, read
// whole and in two pieces cut anywhere: both give the same entries, each a
// name and a version without blanks.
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
  const auto whole = quillon::test::ReadWholeAndSplit(&venv::GoModulesReader, input, cut);
  Check(whole.has_value() == venv::IsValidUtf8(input));
  if (!whole) return 0;
  for (const auto& e : whole->entries) {
    const std::string name = e["name"].get<std::string>();
    const std::string version = e["version"].get<std::string>();
    Check(!name.empty() && name.find_first_of(" \t\n\r") == std::string::npos);
    Check(!version.empty() && version.find_first_of(" \t\n\r") == std::string::npos);
  }
  return 0;
}
