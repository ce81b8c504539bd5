// libFuzzer target: the Cargo.toml reader on arbitrary text, read whole and
// in two pieces cut anywhere: both give the same entries; text that is not
// UTF-8 gives none.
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
  const auto whole = quillon::test::ReadWholeAndSplit(&venv::CargoDependenciesReader, input, cut);
  Check(whole.has_value() == venv::IsValidUtf8(input));
  if (!whole) return 0;
  for (const auto& e : whole->entries) {
    const std::string name = e["name"].get<std::string>();
    const std::string version = e["version"].get<std::string>();
    Check(name.find_first_of("\n\r=") == std::string::npos);
    Check(version.find_first_of("\n\r") == std::string::npos);
    Check(version.empty() || (version.front() != '"' && version.back() != '"'));
  }
  return 0;
}
