// libFuzzer target: RedactUrlUserInfo on arbitrary git messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/redact_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = quillon::RedactUrlUserInfo(input);
  // Redacting is idempotent, and text without "://" is never touched.
  if (quillon::RedactUrlUserInfo(once) != once) std::abort();
  if (input.find("://") == std::string_view::npos && once != input) std::abort();
  return 0;
}
