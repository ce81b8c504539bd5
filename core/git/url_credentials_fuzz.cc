// libFuzzer target for the URL credential functions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/git/url_credentials.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::git;

  const std::string stripped = StripUrlUserInfo(input);
  Check(stripped.size() <= input.size());
  // Stripping removes exactly the matched user information, or nothing.
  if (const auto m = MatchHttpUserInfo(input)) {
    Check(stripped == m->scheme + m->rest);
    Check(!m->userinfo.empty() && m->userinfo.find_first_of("/@") == std::string::npos);
  } else {
    Check(stripped == input);
  }
  const std::string token = HttpsUserInfo(input);
  Check(token.empty() || input.substr(0, 8 + token.size() + 1) == "https://" + token + "@");

  // Masking removes every user-information part: masking again is a no-op
  // and the result never grows by more than the inserted stars.
  const std::string masked = MaskUrlCredentials(input);
  Check(MaskUrlCredentials(masked) == masked);
  // So does masking one URL: printable, with one "://", one '[' and one
  // ']' at most (a mask may take away the ']', "://", quote or blank that
  // bounded another in a text that is no URL).
  const std::string url_masked = MaskUrl(input);
  const bool one_url =
      std::all_of(input.begin(), input.end(),
                  [](char c) { return c > ' ' && c < 0x7f && c != '\'' && c != '"'; }) &&
      input.find("://") == input.rfind("://") && input.find('[') == input.rfind('[') &&
      input.find(']') == input.rfind(']');
  if (one_url) {
    Check(MaskUrl(url_masked) == url_masked);
  }
  const std::string injected = InjectUrlToken(input, "T");
  Check(injected.size() >= stripped.size());
  // Read as git reads it: a URL prepared for git carries no user
  // information, and a credential exactly when git reads one in an http or
  // https URL; its parts never hold a line break.
  const auto parsed = ParseGitUrl(input);
  const auto prepared = PrepareUrl(input);
  if (prepared.ok()) {
    Check(!HasHttpSecret(prepared->url));
    Check(prepared->credential.has_value() == HasHttpSecret(input));
    if (prepared->credential) {
      Check(parsed && parsed->has_userinfo);
      // git asks its helper for the host it reads from the URL it is handed.
      const auto handed = ParseGitUrl(prepared->url);
      Check(handed && handed->host == prepared->credential->host);
      for (const std::string* part :
           {&prepared->credential->username, &prepared->credential->password,
            &prepared->credential->host}) {
        Check(part->find_first_of("\r\n") == std::string::npos);
      }
    }
  } else {
    // A credential git cannot use, a host holding an escaped '@', a user
    // information after a '?' or '#', or a host opening a '[' it does not
    // close.
    Check(HasHttpCredentials(input) || (parsed && parsed->host.find('@') != std::string::npos) ||
          AuthorityHoldsAt(input) ||
          (parsed && parsed->raw_host.find('[') != std::string::npos &&
           parsed->raw_host.find(']', parsed->raw_host.find('[')) == std::string::npos));
  }
  // libcurl's spelling of a host is its own spelling.
  const std::string curl_host = CurlHostSpelling(input);
  Check(CurlHostSpelling(curl_host) == curl_host);
  // A local path is shown as it is; a form that may carry no user
  // information is refused with some.
  const UrlForm form = ReadUrlForm(input);
  if (form == UrlForm::kLocal) Check(url_masked == input);
  if (form == UrlForm::kTransport && TransportAddress(input).find('@') != std::string_view::npos) {
    Check(!CheckUrlForGit(input).ok());
  }
  // A URL with a password outside http and https is refused, never handed on.
  if (CarriesCredentialsOutsideHttp(input)) Check(!CheckUrlForGit(input).ok());
  // (A local path holds none: git reads it as a path, "://" and all.)
  if (form != UrlForm::kLocal && parsed && parsed->has_userinfo && parsed->password &&
      !IsHttpScheme(parsed->scheme)) {
    Check(CarriesCredentialsOutsideHttp(input));
  }
  return 0;
}
