/*
 * Builds GitHub REST calls and turns their replies into the answers the browser gets. GetJson
 * sends one GET, refuses redirects that leave the request's origin, and reduces every failure to
 * an error text, an HTTP status and an other-host flag. SignInStatus, PublicRepos and OwnRepos
 * check their input first (ListFailure and CheckQuery shape the list error replies), then call
 * GetJson and map its outcome to an ApiReply status and body. Repository arrays pass through
 * Summarize and BuildRepoList, which keep a fixed set of members and order the list newest first.
 */
#include "core/github/github_api.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/base/json_document.h"
#include "core/base/strings.h"

namespace quillon::github {
namespace {

// Codes outside the table fall back by range, so 418 gives "Client Error" and 599 gives "Server
// Error".
const char* ReasonPhrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

// The first `limit` code points of UTF-8 text.
std::string FirstCodePoints(const std::string& text, size_t limit) {
  // Every byte that is not a UTF-8 continuation byte (10xxxxxx) starts a code point. The cut falls
  // just before the start of code point limit+1. For "héllo" with limit 2, the start of the first
  // "l" at byte 3 is reached with count 2, so the answer is "hé". Text with at most `limit` code
  // points comes back whole.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

Json Member(const Json& object, const char* key, const Json& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

bool NonEmptyText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// The body always carries an empty "repos" array next to the error, so the browser reads the same
// shape on failure. The returned copy is not used by the callers here.
Json ListFailure(int status, std::string error, ApiReply* reply) {
  reply->status = status;
  reply->body = Json::object();
  reply->body["repos"] = Json::array();
  reply->body["error"] = std::move(error);
  return reply->body;
}

// Accepts the page size as the query gave it: a decimal integer with an
// optional sign and surrounding blanks; capped at 100.
bool PageNumber(const std::string& text, bool cap, long long* out) {
  // Only the page size is capped, so " 250 " becomes 100 when `cap` is set, while a page number
  // passes through unchanged.
  const std::optional<long long> n = text::ParseInt(text::StripPythonSpace(text));
  if (!n) return false;
  *out = cap ? std::min<long long>(*n, 100) : *n;
  return true;
}

// The order here is the order the choices are listed in the error text.
constexpr std::array<std::string_view, 4> kSorts = {"created", "updated", "pushed", "full_name"};
constexpr std::array<std::string_view, 5> kTypes = {"all", "owner", "public", "private", "member"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

template <size_t N>
std::string Choices(const char* name, const std::array<std::string_view, N>& words) {
  std::string text = std::string(name) + " must be one of";
  // Yields, for example, "sort must be one of created, updated, pushed, full_name".
  for (size_t i = 0; i < N; ++i) text += (i ? ", " : " ") + std::string(words[i]);
  return text;
}

// Checks the paging and ordering values; an error reply when one is off.
bool CheckQuery(const ListQuery& query, bool with_type, long long* per_page, long long* page,
                ApiReply* reply) {
  // The first failing check writes the reply and stops the rest. Page and type are checked only
  // for the signed-in list; otherwise `page` keeps its caller's value.
  if (!PageNumber(query.per_page, true, per_page)) {
    ListFailure(400, "per_page must be an integer", reply);
    return false;
  }
  if (with_type && !PageNumber(query.page, false, page)) {
    ListFailure(400, "page must be an integer", reply);
    return false;
  }
  if (!OneOf(kSorts, query.sort)) {
    ListFailure(400, Choices("sort", kSorts), reply);
    return false;
  }
  if (with_type && !OneOf(kTypes, query.type)) {
    ListFailure(400, Choices("type", kTypes), reply);
    return false;
  }
  return true;
}

std::string Trimmed(const std::string& api_base) {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::vector<net::HttpHeader> ApiHeaders(const std::string& token) {
  std::vector<net::HttpHeader> headers;
  // An empty token sends no Authorization header at all.
  if (!token.empty()) headers.push_back({"Authorization", "token " + token});
  headers.push_back({"Accept", "application/vnd.github+json"});
  headers.push_back({"X-GitHub-Api-Version", kApiVersion});
  return headers;
}

std::string HttpErrorText(long status) {
  // For example, 404 gives "HTTP Error 404: Not Found".
  return "HTTP Error " + std::to_string(status) + ": " + ReasonPhrase(status);
}

Fetched GetJson(net::HttpClient& http, const std::string& url,
                const std::vector<net::HttpHeader>& headers, double timeout_seconds) {
  Fetched out;
  net::HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.timeout_seconds = timeout_seconds;
  // A redirect that leaves the API's origin is refused before that host is
  // contacted: nothing of the request (its path, its headers) goes there.
  request.redirect_origins = {url};
  Result<net::HttpResponse> reply = http.Send(request);
  // A transport failure carries the client's own message, and other_host is set only when that
  // message is the redirected-elsewhere text.
  if (!reply.ok()) {
    out.error = reply.status().message();
    out.other_host = out.error == net::kRedirectedElsewhereText;
    return out;
  }
  // The status is kept even on failure, because callers tell 401 and 404 apart by it. A reply
  // whose final address has another origin is also flagged.
  out.http_status = reply->status;
  out.other_host = !reply->final_url.empty() && !net::SameOrigin(url, reply->final_url);
  // Only 2xx counts as success; a 3xx reply that ends here is an error too.
  if (reply->status < 200 || reply->status > 299) {
    out.error = HttpErrorText(reply->status);
    return out;
  }
  // Nested past the budget reads as not JSON: the value is walked
  // recursively later (copies, the conversion to Python).
  Json body = JsonNestingWithin(reply->body)
                  ? Json::parse(reply->body, nullptr, /*allow_exceptions=*/false)
                  : Json(Json::value_t::discarded);
  // An empty body gets its own message rather than the "not valid JSON" one.
  if (body.is_discarded()) {
    out.error =
        reply->body.empty() ? "Empty reply from GitHub" : "GitHub's reply is not valid JSON";
    return out;
  }
  out.ok = true;
  out.body = std::move(body);
  return out;
}

// Succeeds only for an object whose members all have the expected types. Example: owner
// {"login":"octo"} becomes "octo"; an owner that is null or missing, or lacks a login, becomes "";
// an owner that is a string rejects the element. A missing "private" becomes false and a missing
// text member "", while a null that is present is kept as null. A description is cut to 120 code
// points, and a null one becomes "".
bool Summarize(const Json& element, Json* summary) {
  if (!element.is_object()) return false;
  Json s = Json::object();
  // Texts are copied as GitHub sent them (null included); a member of
  // another type makes the element no repository.
  for (const char* key : {"full_name", "name", "owner", "html_url", "clone_url", "ssh_url",
                          "private", "description", "updated_at"}) {
    const Json value = Member(element, key, nullptr);
    if (std::string_view(key) == "owner") {
      if (value.is_null()) {
        s[key] = "";
        continue;
      }
      if (!value.is_object()) return false;
      const Json login = Member(value, "login", "");
      if (!login.is_string() && !login.is_null()) return false;
      s[key] = login;
    } else if (std::string_view(key) == "private") {
      if (!value.is_boolean() && !value.is_null()) return false;
      s[key] = element.contains(key) ? value : Json(false);
    } else if (std::string_view(key) == "description") {
      if (!value.is_string() && !value.is_null()) return false;
      s[key] = value.is_string() ? FirstCodePoints(value.get<std::string>(), 120) : "";
    } else {
      if (!value.is_string() && !value.is_null()) return false;
      s[key] = element.contains(key) ? value : Json("");
    }
  }
  *summary = std::move(s);
  return true;
}

bool BuildRepoList(const Json& body, Json* repos, std::string* error) {
  *repos = Json::array();
  // A null body or an empty object counts as an empty list and succeeds.
  if (body.is_null() || (body.is_object() && body.empty())) return true;
  if (!body.is_array()) {
    *error = "GitHub's reply is not a list of repositories";
    return false;
  }
  std::vector<Json> list;
  list.reserve(body.size());
  for (const Json& element : body) {
    Json summary;
    // One element that is not a repository rejects the whole reply, so a partial list is never
    // answered.
    if (!Summarize(element, &summary)) {
      *error = "GitHub's reply is not a list of repositories";
      return false;
    }
    list.push_back(std::move(summary));
  }
  // Newest first by the ISO 8601 text; a missing or odd value sorts last.
  auto key = [](const Json& s) -> std::string {
    const Json& v = s["updated_at"];
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  // Descending text order matches time order for timestamps in the same ISO 8601 form. The "" key
  // of a missing or non-text value sorts after all of them, and the stable sort keeps GitHub's
  // order among ties.
  std::stable_sort(list.begin(), list.end(),
                   [&](const Json& a, const Json& b) { return key(a) > key(b); });
  for (Json& s : list) repos->push_back(std::move(s));
  return true;
}

bool IsGithubUserName(std::string_view name) {
  // Accepts 1 to 39 ASCII letters, digits and hyphens, with no hyphen at either end and no two
  // hyphens in a row. "a-b" passes; "-ab" and "a--b" fail.
  if (name.empty() || name.size() > 39 || name.front() == '-' || name.back() == '-') return false;
  char previous = 0;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::IsAsciiDigit(c);
    if (!alnum && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

ApiReply SignInStatus(net::HttpClient& http, const std::string& api_base, const std::string& token,
                      const std::string& method) {
  ApiReply reply;
  reply.body = Json::object();
  // Without a token nothing is sent, and the answer is simply "not authenticated".
  if (token.empty()) {
    reply.body["authenticated"] = false;
    reply.body["method"] = "";
    return reply;
  }
  const std::string shown_method = method.empty() ? "token" : method;
  Fetched got = GetJson(http, Trimmed(api_base) + "/user", ApiHeaders(token), 10);
  // A reply that came from another host counts as a failure even when it parsed, and its status is
  // not read as a rejected token.
  if (got.other_host) {
    got.ok = false;
    got.error = kLeftGithubText;
  } else if (got.ok && !got.body.is_object()) {
    got.ok = false;
    got.error = "GitHub's reply is not an object";
  } else if (got.ok && !NonEmptyText(got.body, "login")) {
    // Every account has a login: a reply without one is not about the token.
    got.ok = false;
    got.error = "GitHub's reply names no login";
  }
  if (got.ok) {
    reply.body["authenticated"] = true;
    reply.body["method"] = shown_method;
    reply.body["username"] = got.body["login"];
    // A non-text avatar_url is answered as "".
    const Json avatar = Member(got.body, "avatar_url", "");
    reply.body["avatar_url"] = avatar.is_string() ? avatar : Json("");
    return reply;
  }
  reply.body["authenticated"] = false;
  // A 401 means the token was rejected; the method goes back as given, even when empty, not as the
  // shown default.
  if (got.http_status == 401 && !got.other_host) {
    reply.body["method"] = method;
    reply.body["error"] = "Token 已失效";
  } else {
    reply.body["method"] = shown_method;
    reply.body["error"] = "验证失败: " + got.error;
  }
  return reply;
}

ApiReply PublicRepos(net::HttpClient& http, const std::string& api_base,
                     const std::string& username, const ListQuery& query) {
  ApiReply reply;
  // The trimmed name is the one that is checked, percent-encoded into the address and named in the
  // 404 text.
  const std::string name(text::StripPythonSpace(username));
  if (name.empty()) {
    ListFailure(400, "请输入 GitHub 用户名", &reply);
    return reply;
  }
  if (!IsGithubUserName(name)) {
    ListFailure(400, "GitHub 用户名无效", &reply);
    return reply;
  }
  // This route ignores query.type and the page number, and always asks for type=owner.
  long long per_page = 100, page = 1;
  if (!CheckQuery(query, false, &per_page, &page, &reply)) return reply;
  const std::string url = Trimmed(api_base) + "/users/" + net::PercentEncode(name) +
                          "/repos?per_page=" + std::to_string(per_page) + "&sort=" + query.sort +
                          "&type=owner";
  Fetched got = GetJson(http, url, ApiHeaders(), 15);
  Json repos;
  std::string error = got.error;
  // `error` starts as the fetch error; BuildRepoList replaces it when the reply has the wrong
  // shape.
  if (got.ok && BuildRepoList(got.body, &repos, &error)) {
    reply.body = Json::object();
    reply.body["repos"] = std::move(repos);
    return reply;
  }
  // GitHub's 404 is reported as a missing user or no public repositories; every other failure
  // becomes 500.
  if (got.http_status == 404) {
    ListFailure(404, "用户 " + name + " 不存在或无公开仓库", &reply);
  } else {
    ListFailure(500, "获取仓库列表失败: " + error, &reply);
  }
  return reply;
}

ApiReply OwnRepos(net::HttpClient& http, const std::string& api_base, const std::string& token,
                  const ListQuery& query) {
  ApiReply reply;
  if (token.empty()) {
    ListFailure(401, "未登录，请先授权", &reply);
    return reply;
  }
  long long per_page = 100, page = 1;
  // Here page and type are checked too; per_page is capped at 100, as in the public list.
  if (!CheckQuery(query, true, &per_page, &page, &reply)) return reply;
  const std::string url = Trimmed(api_base) + "/user/repos?type=" + query.type +
                          "&sort=" + query.sort + "&per_page=" + std::to_string(per_page) +
                          "&page=" + std::to_string(page);
  Fetched got = GetJson(http, url, ApiHeaders(token), 15);
  // A redirect to another host replaces the fetch's own error with the left-GitHub text and makes
  // the request fail even when it parsed.
  if (got.other_host) {
    got.ok = false;
    got.error = kLeftGithubText;
  }
  Json repos;
  std::string error = got.error;
  if (got.ok && BuildRepoList(got.body, &repos, &error)) {
    reply.body = Json::object();
    reply.body["repos"] = std::move(repos);
    return reply;
  }
  // Only a 401 from GitHub's own host asks the user to sign in again.
  if (got.http_status == 401 && !got.other_host) {
    ListFailure(401, "Token 已失效，请重新授权", &reply);
  } else {
    ListFailure(500, "获取仓库列表失败: " + error, &reply);
  }
  return reply;
}

}  // namespace quillon::github
