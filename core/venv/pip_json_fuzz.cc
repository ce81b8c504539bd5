// libFuzzer target: the pip list readers on arbitrary tool output, read
// whole and in two pieces cut anywhere (a pipe may cut the output inside a
// character or a token): both give the same listing, within the budgets.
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
  for (const bool from_bracket : {false, true}) {
    const auto whole = quillon::test::ReadWholeAndSplit(
        [from_bracket] { return venv::PipListReader(from_bracket); }, input, cut);
    if (!whole) continue;
    Check(whole->entries.size() <= venv::kPackageEntries);
    for (const auto& e : whole->entries) Check(e.is_object() && e["name"].is_string());
    // What is answered must turn back into JSON text for the reply.
    (void)whole->entries.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  return 0;
}
