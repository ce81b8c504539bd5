// libFuzzer target for the outgoing-address check and percent-encoding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/http_client.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::net;

  const quillon::Status allowed = CheckUrlAllowed(input);
  // Whatever is allowed names one of the two schemes, in any case.
  if (allowed.ok()) {
    std::string lower(input.substr(0, 6));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Check(lower.starts_with("https:") || lower.starts_with("http:"));
  }
  (void)IsLoopbackHost(input);
  const std::string encoded = PercentEncode(input);
  for (char c : encoded) {
    Check(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view("-._~%").find(c) != std::string_view::npos);
  }
  return 0;
}
