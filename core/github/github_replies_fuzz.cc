// libFuzzer target for what GitHub and a repository can hand us: device-flow
// and repository-list replies (any bytes as JSON) and .git/config text for
// the credential-section removal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/github/credential_helper.h"
#include "core/github/device_flow.h"
#include "core/github/github_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::github;

  const std::string kept = RemoveCredentialSections(input);
  if (kept.size() > input.size()) abort();

  const Json parsed = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    const StartOutcome start = InterpretDeviceCodeReply(parsed);
    if (start.started != (start.status == 200)) abort();
    (void)start.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json repos;
    std::string error;
    if (BuildRepoList(parsed, &repos, &error)) {
      if (!repos.is_array()) abort();
      (void)repos.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (error.empty()) {
      abort();
    }
  }
  return 0;
}
