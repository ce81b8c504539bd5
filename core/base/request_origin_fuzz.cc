// libFuzzer target: the Host, Origin, Sec-Fetch-Site and Referer checks of
// every request. The input is split at its first NUL into a Host header and
// a listening address (which also serves as the Origin, the Referer and the
// Sec-Fetch-Site value).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/request_origin.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view host = input.substr(0, nul);
  const std::string_view listen =
      nul == std::string_view::npos ? "127.0.0.1" : input.substr(nul + 1);
  const auto parsed = quillon::HostOfHeader(host);
  if (parsed) {
    Check(!parsed->empty());
    for (char c : *parsed) {
      Check(c < 'A' || c > 'Z');  // lower-cased
    }
  }
  Check(!quillon::HostAllowed(host, listen) || parsed.has_value());
  (void)quillon::OriginAllowed(listen, "http", host);
  (void)quillon::FetchSiteAllowed(listen);
  // A Referer is allowed only when its origin is the server's own.
  if (quillon::RefererAllowed(listen, "http", host)) {
    const size_t sep = listen.find("://");
    Check(sep != std::string_view::npos);
    const size_t end = listen.find_first_of("/?#", sep + 3);
    Check(quillon::OriginAllowed(listen.substr(0, end), "http", host));
  }
  return 0;
}
