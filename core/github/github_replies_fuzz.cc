// libFuzzer target for what GitHub can hand us: device-flow and
// repository-list replies (any bytes as JSON).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/github/device_flow.h"
#include "core/github/github_api.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::github;

  const Json parsed = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    const StartOutcome start = InterpretDeviceCodeReply(parsed);
    Check(start.started == (start.status == 200));
    // A sign-in starts only with codes to poll for and show, and an https page.
    if (start.started) {
      Check(!start.device_code.empty() && start.body["user_code"].is_string() &&
            !start.body["user_code"].get<std::string>().empty());
      Check(start.body["verification_uri"].get<std::string>().rfind("https://", 0) == 0);
      Check(start.expires_in > 0 && start.interval > 0);
    }
    (void)start.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json repos;
    std::string error;
    if (BuildRepoList(parsed, &repos, &error)) {
      Check(repos.is_array());
      (void)repos.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      Check(!error.empty());
    }
  }
  return 0;
}
