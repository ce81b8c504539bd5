// libFuzzer target: the pip list readers on arbitrary tool output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/venv/package_parsers.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<quillon::venv::Json> list = quillon::venv::ParseSystemPipList(input)) {
    Check(list->is_array());
    // What is answered must turn back into JSON text for the reply.
    (void)list->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  if (std::optional<quillon::venv::Json> any = quillon::venv::ParseJson(input)) {
    (void)any->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  return 0;
}
