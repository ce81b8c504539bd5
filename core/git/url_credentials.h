// Credentials written into URLs ("https://TOKEN@host/path"): finding them,
// removing them, and masking them wherever a URL is shown to the user, so a
// token typed into a clone or remote URL is neither kept where git would
// prefer it over the credential helper nor echoed back in a reply.
#ifndef QUILLON_CORE_GIT_URL_CREDENTIALS_H_
#define QUILLON_CORE_GIT_URL_CREDENTIALS_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/git/git_runner.h"

namespace quillon::git {

// The pieces of "scheme://USERINFO@rest": USERINFO is one or more characters
// other than '/' and '@' right after the scheme, so it ends at the first '@'
// and an '@' inside the path is never taken for it. `rest` runs to the end of
// the text and holds no line feed; one line feed ending the text is allowed
// and belongs to no piece. Schemes are matched case-sensitively.
struct UrlUserInfo {
  std::string scheme;    // "https://" or "http://", with its "://"
  std::string userinfo;  // the token, or "user:token"
  std::string rest;      // host and path
};

// Matches "http://" or "https://" URLs with user information.
std::optional<UrlUserInfo> MatchHttpUserInfo(std::string_view url);

// Matches only "https://" URLs with user information.
std::optional<UrlUserInfo> MatchHttpsUserInfo(std::string_view url);

// The URL without its user information and its '@' when it is an http or
// https URL that has some; otherwise the URL unchanged (scp-like and ssh
// addresses included).
std::string StripUrlUserInfo(std::string_view url);

// StripUrlUserInfo(url) with every "https://" turned into
// "https://TOKEN@"; an http URL comes back without any token.
std::string InjectUrlToken(std::string_view url, std::string_view token);

// True when the authority part of `url` (after its last "://", up to the
// first '/') holds an '@': the test that decides whether a cloned URL
// carried credentials. scp-like "user@host:path" addresses count as well.
bool UrlCarriesUserInfo(std::string_view url);

// The user information of an "https://USERINFO@..." URL at the start of
// `url`, or empty when there is none.
std::string HttpsUserInfo(std::string_view url);

// The credential an http or https URL carries in its user information
// ("user:password" or "user", percent-escapes decoded), for the URL's host
// (with its port); nullopt for any other URL.
std::optional<HttpCredential> CredentialOf(std::string_view url);

// `text` with the user information of every "://USERINFO@" in it replaced
// by "***": "fatal: 'https://tok@host/r'" becomes
// "fatal: 'https://***@host/r'". User information here is everything up to
// the last '@' before the first '/' or white space after the "://".
std::string MaskUrlCredentials(std::string_view text);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_URL_CREDENTIALS_H_
