// libFuzzer target for the URL credential functions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/git/url_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;

  const std::string stripped = StripUrlUserInfo(input);
  if (stripped.size() > input.size()) abort();
  // Stripping removes exactly the matched user information, or nothing.
  if (const auto m = MatchHttpUserInfo(input)) {
    if (stripped != m->scheme + m->rest) abort();
    if (m->userinfo.empty() || m->userinfo.find_first_of("/@") != std::string::npos) abort();
  } else if (stripped != input) {
    abort();
  }
  const std::string token = HttpsUserInfo(input);
  if (!token.empty() && input.substr(0, 8 + token.size() + 1) != "https://" + token + "@") abort();

  // Masking removes every user-information part: masking again is a no-op
  // and the result never grows by more than the inserted stars.
  const std::string masked = MaskUrlCredentials(input);
  if (MaskUrlCredentials(masked) != masked) abort();
  const std::string injected = InjectUrlToken(input, "T");
  if (injected.size() < stripped.size()) abort();
  // A credential exists exactly for the URLs whose user information is
  // stripped; its pieces are never longer than that information.
  const auto credential = CredentialOf(input);
  if (credential.has_value() != MatchHttpUserInfo(input).has_value()) abort();
  if (credential) {
    const auto m = MatchHttpUserInfo(input);
    if (credential->username.size() + credential->password.size() > m->userinfo.size()) abort();
    if (credential->host.find('/') != std::string::npos) abort();
  }
  return 0;
}
