// HTTPS requests to outside services (GitHub's sign-in and API, a messaging
// network's HTTP fallback). Safety contract:
// - TLS certificates are verified; plain http is refused except to a
//   loopback host (local fakes in tests, a local service), so a token is
//   never sent in the clear over a network.
// - Redirects are followed here, not by libcurl, so that an Authorization
//   header (and every header marked secret) is dropped as soon as a hop
//   leaves the original scheme, host and port; the redirect target passes
//   the same scheme check as the first address, and a request that names
//   its redirect origins follows none that leaves them.
// - The time limit covers the whole exchange; the body is capped, so a
//   hostile peer cannot grow memory without bound.
// - No URL, header or body is ever logged here; failure texts carry no
//   header values.
// - Every request names its client: a request without a User-Agent header
//   gets UserAgent(), since services such as GitHub refuse anonymous
//   clients.
#ifndef QUILLON_CORE_NET_HTTP_CLIENT_H_
#define QUILLON_CORE_NET_HTTP_CLIENT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"

namespace quillon::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;                 // sent when not empty, or for POST/PUT/PATCH
  double timeout_seconds = 30;
  size_t max_body_bytes = 16 * 1024 * 1024;
  int max_redirects = 5;  // 0: a redirect reply is returned as it is
  // When not empty, a redirect is followed only to an address that shares
  // scheme, host and port with the first address or one of these; one to
  // anywhere else is not followed and the exchange fails with "The server
  // redirected to another host" (a body such as a device code never
  // reaches that host).
  std::vector<std::string> redirect_origins;
  // Asked while the exchange runs (at least about once a second); true ends
  // it with a failure. Called on the sending thread.
  std::function<bool()> cancelled;
};

// The failure of an exchange whose redirect left `redirect_origins`.
inline constexpr char kRedirectedElsewhereText[] = "The server redirected to another host";

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string final_url;
};

// The seam every caller depends on, so flows are tested with a fake.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A reply of any HTTP status is a value; a failure to get one (refused
  // address, DNS, TLS, time-out, oversized body, cancelled) is a Status:
  // kInvalidArgument for a URL we refuse, kTimeout for the time limit,
  // kFailed otherwise.
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

// libcurl behind HttpClient. Thread-safe: each Send uses its own handle.
class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> Send(const HttpRequest& request) override;
};

// "Quillon/<version>": the User-Agent of every request that names none.
std::string_view UserAgent();

// A process-wide CurlHttpClient.
HttpClient& DefaultHttpClient();

// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

// https to any host, http only to a loopback host; anything else (other
// schemes, no host, user information in the URL) is refused.
Status CheckUrlAllowed(std::string_view url);

// True when both addresses parse and share scheme, host and port: whether
// a reply from `b` still comes from where a request to `a` was sent.
bool SameOrigin(std::string_view a, std::string_view b);

// RFC 3986 percent-encoding of everything but unreserved characters, for a
// value put into a URL path segment or query.
std::string PercentEncode(std::string_view value);

}  // namespace quillon::net

#endif  // QUILLON_CORE_NET_HTTP_CLIENT_H_
