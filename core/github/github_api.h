// GitHub's REST API as the IDE uses it: the sign-in status of the stored
// token and the two repository listings. Safety contract:
// - The token goes only into an Authorization header to the API address
//   (the HTTP client drops it on a redirect elsewhere) and never into a
//   reply, an error text or a log line.
// - Values put into the request path are checked (a GitHub user name) or
//   drawn from GitHub's own vocabularies (sort, type) and percent-encoded, so
//   a request cannot reach another endpoint.
// - Failures are classified by the HTTP status code, never by digits that
//   happen to stand in an error text; an unreachable GitHub does not count
//   as a valid sign-in, and neither does a reply that a redirect fetched
//   from another host (the token was withheld there, so the reply says
//   nothing about it).
// - Every API request carries GitHub's JSON media type and API version
//   headers; the HTTP client names itself in the User-Agent, without which
//   GitHub refuses a request.
#ifndef QUILLON_CORE_GITHUB_GITHUB_API_H_
#define QUILLON_CORE_GITHUB_GITHUB_API_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.h"

namespace quillon::github {

using Json = nlohmann::ordered_json;

// A reply for the browser: HTTP status and JSON body (members in order).
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 14 misreads Json() noexcept as throwing
struct ApiReply {
  int status = 200;
  Json body;
};

// "HTTP Error <code>: <reason phrase>", the failure text of an HTTP error.
std::string HttpErrorText(long status);

// The REST API version the requests are written against.
inline constexpr char kApiVersion[] = "2022-11-28";

// The headers of an API request: GitHub's JSON media type, the API
// version, and the token when one is given.
std::vector<net::HttpHeader> ApiHeaders(const std::string& token = "");

// The failure text of a token-bearing request that a redirect took to
// another host.
inline constexpr char kLeftGithubText[] = "GitHub redirected the request to another host";

// The outcome of one GET: the parsed JSON body of a 2xx reply, or the
// failure text and the HTTP status (0 when no reply came at all).
// A redirect to another scheme, host or port is not followed: the request
// fails with `other_host` set, as it is when a reply came from there all
// the same (a client that does not keep to that).
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 14 misreads Json() noexcept as throwing
struct Fetched {
  bool ok = false;
  long http_status = 0;
  std::string error;
  Json body;
  bool other_host = false;
};
Fetched GetJson(net::HttpClient& http, const std::string& url,
                const std::vector<net::HttpHeader>& headers, double timeout_seconds);

// One repository of GitHub's array as the front end lists it; false when
// the element is not an object, or a member has another type than GitHub
// gives it (texts, `private` a boolean, `owner` an object; null passes).
bool Summarize(const Json& element, Json* summary);

// The listing reply members for a GitHub array body: summaries ordered by
// `updated_at`, newest first, stable. False (with `error`) when the body is
// not an array of objects ({} and null count as an empty array).
bool BuildRepoList(const Json& body, Json* repos, std::string* error);

// True for a GitHub user name: 1 to 39 ASCII letters, digits and single
// hyphens, not starting or ending with a hyphen.
bool IsGithubUserName(std::string_view name);

struct ListQuery {
  std::string per_page = "100";  // as the query string gave it
  std::string page = "1";
  std::string sort = "updated";
  std::string type = "owner";
};

// GET /user with the stored token. `method` is the stored sign-in method.
// A reply without a login (an account always has one) is a failure.
ApiReply SignInStatus(net::HttpClient& http, const std::string& api_base, const std::string& token,
                      const std::string& method);

// GET /users/<name>/repos: public repositories of any user, no token.
ApiReply PublicRepos(net::HttpClient& http, const std::string& api_base,
                     const std::string& username, const ListQuery& query);

// GET /user/repos with the stored token.
ApiReply OwnRepos(net::HttpClient& http, const std::string& api_base, const std::string& token,
                  const ListQuery& query);

}  // namespace quillon::github

#endif  // QUILLON_CORE_GITHUB_GITHUB_API_H_
