// libFuzzer target for the outgoing-address check and percent-encoding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::net;

  const quillon::Status allowed = CheckUrlAllowed(input);
  // Whatever is allowed names one of the two schemes, in any case.
  if (allowed.ok()) {
    std::string lower(input.substr(0, 6));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("https:") && !lower.starts_with("http:")) abort();
  }
  (void)IsLoopbackHost(input);
  const std::string encoded = PercentEncode(input);
  for (char c : encoded) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%").find(c) == std::string_view::npos) {
      abort();
    }
  }
  return 0;
}
