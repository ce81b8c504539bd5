#include "core/net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/base/strings.h"

#ifndef QUILLON_VERSION
#error "QUILLON_VERSION (the package version) is set by the build"
#endif

namespace quillon::net {
namespace {

constexpr char kUserAgent[] = "Quillon/" QUILLON_VERSION;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The parts of an address that decide where a credential may go.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin OriginOf(CURLU* url) {
  return {Lower(UrlPart(url, CURLUPART_SCHEME)), Lower(UrlPart(url, CURLUPART_HOST)),
          UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

Status CheckParsed(CURLU* url) {
  const std::string scheme = Lower(UrlPart(url, CURLUPART_SCHEME));
  const std::string host = UrlPart(url, CURLUPART_HOST);
  if (host.empty()) return Status::InvalidArgument("The address has no host");
  if (!UrlPart(url, CURLUPART_USER).empty()) {
    return Status::InvalidArgument("The address must not carry user information");
  }
  if (scheme == "https") return Status::OK();
  if (scheme == "http" && IsLoopbackHost(host)) return Status::OK();
  return Status::InvalidArgument("Only https addresses are allowed");
}

Result<UrlHandle> ParseUrl(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return Status::Error("Out of memory");
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
    return Status::InvalidArgument("The address is not a valid URL");
  }
  return url;
}

bool IsSecretHeader(std::string_view name) {
  const std::string lower = Lower(std::string(name));
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

struct Exchange {
  std::string body;
  std::string content_type;
  std::string location;
  size_t cap = 0;
  bool over_cap = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > ex->cap) {
    ex->over_cap = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->body.append(data, n);
  return n;
}

// Ends the transfer once the request's `cancelled` says so (an exception
// from it, which must not cross libcurl, ends it too).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  try {
    return (*cancelled)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = Lower(std::string(line.substr(0, colon)));
    const std::string value(text::StripPythonSpace(line.substr(colon + 1)));
    if (name == "location") ex->location = value;
    if (name == "content-type") ex->content_type = value;
  } else if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say): forget the previous one's.
    ex->location.clear();
    ex->content_type.clear();
  }
  return n;
}

Result<long> Perform(const HttpRequest& request, const std::string& url, const std::string& method,
                     bool send_body, bool send_secrets, double seconds_left, Exchange* ex) {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error("Could not start an HTTP request");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  curl_slist* list = nullptr;
  for (const HttpHeader& h : request.headers) {
    if (!send_secrets && IsSecretHeader(h.name)) continue;
    if (h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return Status::InvalidArgument("A request header is not valid");
    }
    const std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Status::Error("Out of memory");
    }
    list = next;
  }
  // libcurl adds "Expect: 100-continue" for larger bodies; no peer here wants it.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A User-Agent among the request's headers takes the place of this one.
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  const long ms = seconds_left <= 0 ? 1 : std::lround(seconds_left * 1000.0);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms < 1 ? 1L : ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms < 1 ? 1L : ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.cancelled) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA,
                     const_cast<std::function<bool()>*>(&request.cancelled));
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (send_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (ex->over_cap) return Status::Error("The reply is too large");
  if (rc == CURLE_OPERATION_TIMEDOUT) return Status::Timeout("The request timed out");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Status::Error("The request was cancelled");
  if (rc != CURLE_OK)
    return Status::Error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::string_view UserAgent() { return kUserAgent; }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string lower = Lower(std::string(host));
  if (lower == "localhost" || lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  const std::vector<std::string_view> parts = text::SplitOn(lower, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (std::string_view p : parts) {
    if (!text::AllAsciiDigits(p) || p.size() > 3) return false;
    if (*text::ParseInt(p) > 255) return false;
  }
  return true;
}

Status CheckUrlAllowed(std::string_view url) {
  GlobalInitOnce();
  Result<UrlHandle> parsed = ParseUrl(url);
  if (!parsed.ok()) return parsed.status();
  return CheckParsed(parsed->get());
}

bool SameOrigin(std::string_view a, std::string_view b) {
  GlobalInitOnce();
  Result<UrlHandle> first = ParseUrl(a);
  Result<UrlHandle> second = ParseUrl(b);
  if (!first.ok() || !second.ok()) return false;
  return OriginOf(first->get()) == OriginOf(second->get());
}

std::string PercentEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Whether `target` is the first address's origin or one the request names
// (an address of those that does not parse names none).
bool AmongOrigins(const Origin& target, const Origin& first, const HttpRequest& request) {
  if (target == first) return true;
  for (const std::string& address : request.redirect_origins) {
    Result<UrlHandle> parsed = ParseUrl(address);
    if (parsed.ok() && OriginOf(parsed->get()) == target) return true;
  }
  return false;
}

}  // namespace

Result<HttpResponse> CurlHttpClient::Send(const HttpRequest& request) {
  GlobalInitOnce();
  Result<UrlHandle> parsed = ParseUrl(request.url);
  if (!parsed.ok()) return parsed.status();
  UrlHandle url = std::move(*parsed);
  if (Status allowed = CheckParsed(url.get()); !allowed.ok()) return allowed;
  const Origin first = OriginOf(url.get());
  std::string method = request.method.empty() ? "GET" : request.method;
  bool send_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  const auto start = std::chrono::steady_clock::now();
  for (int hop = 0;; ++hop) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double left = request.timeout_seconds - elapsed;
    if (left <= 0) return Status::Timeout("The request timed out");
    Exchange ex;
    ex.cap = request.max_body_bytes;
    const std::string address = UrlPart(url.get(), CURLUPART_URL);
    const bool same_origin = OriginOf(url.get()) == first;
    Result<long> status = Perform(request, address, method, send_body, same_origin, left, &ex);
    if (!status.ok()) return status.status();
    const long code = *status;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || ex.location.empty() || hop >= request.max_redirects) {
      if (redirect && !ex.location.empty() && request.max_redirects > 0) {
        return Status::Error("Too many redirects");
      }
      HttpResponse response;
      response.status = code;
      response.body = std::move(ex.body);
      response.content_type = std::move(ex.content_type);
      response.final_url = address;
      return response;
    }
    // Resolve the target against the current address, then check it as if
    // it were the first address.
    if (ex.location.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, ex.location.c_str(), 0) != CURLUE_OK) {
      return Status::Error("The server redirected to an invalid address");
    }
    if (Status allowed = CheckParsed(url.get()); !allowed.ok()) {
      return Status::Error("The server redirected to a refused address");
    }
    if (!request.redirect_origins.empty() && !AmongOrigins(OriginOf(url.get()), first, request)) {
      return Status::Error(kRedirectedElsewhereText);
    }
    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
      method = "GET";
      send_body = false;
    }
  }
}

HttpClient& DefaultHttpClient() {
  static CurlHttpClient client;
  return client;
}

}  // namespace quillon::net
