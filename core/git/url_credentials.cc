#include "core/git/url_credentials.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/strings.h"
#include "core/git/credential_sweep.h"

namespace quillon::git {
namespace {

// Matches `scheme` + USERINFO + "@" + REST at the start of `url`, where REST
// is one or more characters other than LF optionally followed by one final
// LF, like a regular expression ending in "(.+)$".
std::optional<UrlUserInfo> MatchWithScheme(std::string_view url, std::string_view scheme) {
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  const std::string_view after = url.substr(scheme.size());
  const size_t end = after.find_first_of("/@");
  if (end == 0 || end == std::string_view::npos || after[end] != '@') return std::nullopt;
  std::string_view rest = after.substr(end + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty() || rest.find('\n') != std::string_view::npos) return std::nullopt;
  return UrlUserInfo{std::string(scheme), std::string(after.substr(0, end)), std::string(rest)};
}

}  // namespace

std::optional<UrlUserInfo> MatchHttpUserInfo(std::string_view url) {
  if (auto m = MatchWithScheme(url, "https://")) return m;
  return MatchWithScheme(url, "http://");
}

std::optional<UrlUserInfo> MatchHttpsUserInfo(std::string_view url) {
  return MatchWithScheme(url, "https://");
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Like git, "%00" stays as written.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0 && (HexValue(text[i + 1]) | HexValue(text[i + 2])) != 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

namespace {

bool IsSchemeChar(bool first, char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '+' || c == '-' || c == '.'));
}

// The length of the "<transport>" of a "<transport>::<address>", npos when
// `url` is none: git looks for this form before any other.
size_t TransportLength(std::string_view url) {
  size_t p = 0;
  while (p < url.size() && IsSchemeChar(p == 0, url[p])) ++p;
  return url.substr(p, 2) == "::" ? p : std::string_view::npos;
}

// The length of the scheme of a "<scheme>://" URL as git recognises one
// (a letter or digit, then letters, digits, '+', '-', '.'), npos otherwise.
size_t SchemeLength(std::string_view url) {
  size_t p = 0;
  while (p < url.size() && url[p] != ':') {
    if (!IsSchemeChar(p == 0, url[p])) return std::string_view::npos;
    ++p;
  }
  return p > 0 && url.substr(p, 3) == "://" ? p : std::string_view::npos;
}

}  // namespace

UrlForm ReadUrlForm(std::string_view url, std::string* name) {
  if (name) name->clear();
  if (const size_t transport = TransportLength(url); transport != std::string_view::npos) {
    if (name) *name = std::string(url.substr(0, transport));
    return UrlForm::kTransport;
  }
  if (const size_t scheme = SchemeLength(url); scheme != std::string_view::npos) {
    const std::string_view written = url.substr(0, scheme);
    if (name) *name = std::string(written);
    if (IsHttpScheme(written)) return UrlForm::kHttp;
    // git spells these in lower case only; "SSH://" goes to a helper.
    if (written == "ssh" || written == "git+ssh" || written == "ssh+git") return UrlForm::kSsh;
    return UrlForm::kOtherUrl;
  }
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    return UrlForm::kLocal;
  }
  return UrlForm::kScp;
}

std::string_view TransportAddress(std::string_view url) {
  const size_t transport = TransportLength(url);
  return transport == std::string_view::npos ? url : url.substr(transport + 2);
}

std::string UrlWithoutUserInfo(std::string_view url) {
  const std::string_view address = TransportAddress(url);
  const std::string_view prefix = url.substr(0, url.size() - address.size());
  const std::optional<GitUrl> parsed = ParseGitUrl(address);
  if (!parsed || !parsed->has_userinfo || !IsHttpScheme(parsed->scheme)) return std::string(url);
  return std::string(prefix) + parsed->scheme + "://" + parsed->raw_host + parsed->rest;
}

std::optional<GitUrl> ParseGitUrl(std::string_view url) {
  const size_t proto_end = url.find("://");
  if (proto_end == std::string_view::npos || proto_end == 0) return std::nullopt;
  GitUrl parsed;
  parsed.scheme = std::string(url.substr(0, proto_end));
  const size_t start = proto_end + 3;
  size_t slash = url.find_first_of("/?#", start);
  if (slash == std::string_view::npos) slash = url.size();
  const size_t at = url.find('@', start);
  const size_t colon = url.find(':', start);
  size_t host_start = start;
  if (at != std::string_view::npos && at < slash) {
    parsed.has_userinfo = true;
    if (colon == std::string_view::npos || at <= colon) {
      parsed.username = PercentDecoded(url.substr(start, at - start));
    } else {
      parsed.username = PercentDecoded(url.substr(start, colon - start));
      parsed.password = PercentDecoded(url.substr(colon + 1, at - colon - 1));
    }
    host_start = at + 1;
  }
  parsed.raw_host = std::string(url.substr(host_start, slash - host_start));
  parsed.host = PercentDecoded(parsed.raw_host);
  parsed.rest = std::string(url.substr(slash));
  return parsed;
}

bool AuthorityHoldsAt(std::string_view url) {
  const size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view after = url.substr(start + 3);
  return after.substr(0, after.find('/')).find('@') != std::string_view::npos;
}

bool IsHttpScheme(std::string_view scheme) {
  const std::string lower = text::AsciiLower(scheme);
  return lower == "http" || lower == "https";
}

namespace {

// One part of a numeric IPv4 address as libcurl reads it: "0x" then hex
// digits, a leading '0' then octal ones, else decimal ones.
std::optional<uint64_t> Ipv4Part(std::string_view part) {
  int base = 10;
  if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty() || part.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (const char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// "a", "a.b", "a.b.c" or "a.b.c.d" as one IPv4 address, the last part
// filling the bytes left; nullopt for a name.
std::optional<std::string> NumericIpv4(std::string_view host) {
  const std::vector<std::string_view> parts = text::SplitOn(host, '.');
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  uint64_t address = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::optional<uint64_t> value = Ipv4Part(parts[i]);
    if (!value) return std::nullopt;
    const bool last = i + 1 == parts.size();
    const int bytes = last ? static_cast<int>(4 - i) : 1;
    if (*value >> (8 * bytes) != 0) return std::nullopt;
    address = last ? (address << (8 * bytes)) | *value : (address << 8) | *value;
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::optional<std::string_view> PortNumber(std::string_view port) {
  if (!text::AllAsciiDigits(port)) return std::nullopt;
  const size_t digit = port.find_first_not_of('0');
  return digit == std::string_view::npos ? port.substr(port.size() - 1) : port.substr(digit);
}

std::string CurlHostSpelling(std::string_view raw_host) {
  // The port follows the last ':' outside brackets.
  std::string_view name = raw_host;
  std::string_view port;
  const size_t close = raw_host.rfind(']');
  const size_t colon = raw_host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    name = raw_host.substr(0, colon);
    port = raw_host.substr(colon + 1);
  }
  std::string host(name);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    unsigned char bytes[16];
    char shortest[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) == 1 &&
        inet_ntop(AF_INET6, bytes, shortest, sizeof(shortest)) != nullptr &&
        std::string_view(shortest).size() < inner.size()) {
      host = "[" + std::string(shortest) + "]";
    }
  } else {
    // Escapes are decoded where that leaves a plain host name.
    const std::string decoded = PercentDecoded(host);
    if (decoded.find_first_of("/?#@%[]:\\ ") == std::string::npos &&
        std::none_of(decoded.begin(), decoded.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      host = decoded;
    }
    if (const std::optional<std::string> ipv4 = NumericIpv4(host)) host = *ipv4;
  }
  if (const std::optional<std::string_view> number = PortNumber(port)) port = *number;
  return colon != std::string_view::npos && (close == std::string_view::npos || colon > close)
             ? host + ":" + std::string(port)
             : host;
}

std::string CredentialPath(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  if (!parsed) return std::string();
  std::string_view path = parsed->rest;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string decoded = PercentDecoded(path);
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

namespace {

bool HoldsSecret(const GitUrl& parsed) {
  return parsed.has_userinfo && (parsed.password.has_value() || parsed.username.empty() ||
                                 LooksLikeToken(parsed.username) ||
                                 // "alice%3aTOK@": a password in disguise.
                                 parsed.username.find(':') != std::string::npos);
}

}  // namespace

Result<UrlForGit> PrepareUrl(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  if (!parsed || !IsHttpScheme(parsed->scheme)) return UrlForGit{std::string(url), std::nullopt};
  if (parsed->has_userinfo && parsed->raw_host.find('@') != std::string::npos) {
    return Status::InvalidArgument(kRawAtInUserInfo);
  }
  if (parsed->host.find('@') != std::string::npos) return Status::InvalidArgument(kAtInHost);
  if (const size_t open = parsed->raw_host.find('[');
      open != std::string::npos && parsed->raw_host.find(']', open) == std::string::npos) {
    return Status::InvalidArgument(kUnclosedBracket);
  }
  if (!parsed->has_userinfo && AuthorityHoldsAt(url)) {
    return Status::InvalidArgument(kQueryMarkInUserInfo);
  }
  // git refuses a line feed in any of them, and a carriage return would
  // break the credential lines handed back to it.
  if (parsed->has_userinfo) {
    for (const std::string* part : {&parsed->username, &parsed->host}) {
      if (part->find_first_of("\r\n") != std::string::npos) {
        return Status::InvalidArgument(kLineBreakInUrl);
      }
    }
    if (parsed->password && parsed->password->find_first_of("\r\n") != std::string::npos) {
      return Status::InvalidArgument(kLineBreakInUrl);
    }
  }
  UrlForGit prepared;
  const std::string scheme = text::AsciiLower(parsed->scheme);
  if (!parsed->has_userinfo) {
    prepared.url = scheme + "://" + parsed->raw_host + parsed->rest;
    return prepared;
  }
  if (!HoldsSecret(*parsed)) {
    // A user name alone goes to git as written: git asks the user's own
    // helpers (and the server's for GitHub) for that user's password, as it
    // does in a terminal. A credential of ours would come before them all.
    const size_t start = url.find("://") + 3;
    const std::string_view userinfo = url.substr(start, url.find('@', start) - start);
    prepared.url = scheme + "://" + std::string(userinfo) + "@" + parsed->raw_host + parsed->rest;
    return prepared;
  }
  // git names the host libcurl reports to the helper: handed that
  // spelling, git asks for the very host the credential is kept for.
  const std::string host = CurlHostSpelling(parsed->raw_host);
  prepared.url = scheme + "://" + host + parsed->rest;
  HttpCredential credential{PercentDecoded(host),          parsed->username,
                            parsed->password.value_or(""), scheme + "://" + host,
                            CredentialPath(prepared.url),  false};
  prepared.credential = std::move(credential);
  return prepared;
}

bool HasHttpCredentials(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  return parsed && parsed->has_userinfo && IsHttpScheme(parsed->scheme);
}

bool HasHttpSecret(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  return parsed && IsHttpScheme(parsed->scheme) && HoldsSecret(*parsed);
}

std::string StripUrlUserInfo(std::string_view url) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const std::optional<UrlUserInfo> m = MatchHttpUserInfo(url);
  if (!m) return std::string(url);
  return m->scheme + m->rest;
}

std::string InjectUrlToken(std::string_view url, std::string_view token) {
  const std::string stripped = StripUrlUserInfo(url);
  const std::string_view prefix = "https://";
  std::string out;
  size_t from = 0;
  for (size_t at = stripped.find(prefix); at != std::string::npos;
       at = stripped.find(prefix, from)) {
    out.append(stripped, from, at - from);
    out.append(prefix).append(token).push_back('@');
    from = at + prefix.size();
  }
  out.append(stripped, from, std::string::npos);
  return out;
}

bool UrlCarriesUserInfo(std::string_view url) {
  const size_t scheme_end = url.rfind("://");
  std::string_view authority =
      scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  return authority.find('@') != std::string_view::npos;
}

std::string HttpsUserInfo(std::string_view url) {
  const std::string_view prefix = "https://";
  if (url.substr(0, prefix.size()) != prefix) return {};
  const std::string_view after = url.substr(prefix.size());
  const size_t end = after.find_first_of("/@");
  if (end == 0 || end == std::string_view::npos || after[end] != '@') return {};
  return std::string(after.substr(0, end));
}

namespace {

bool EndsRun(char c) { return text::IsCSpace(c) || c == '/' || c == '\'' || c == '"'; }

// "USER:PASSWORD@" outside "://": in each run of characters other than
// white space, quotes and '/', what lies between the first ':' and an '@'
// after it becomes "***"; with `scp_only`, only where the '@' is followed by
// a host and a ':' (an scp-like "alice:TOK@host:r.git"), so a file named
// "notes:v2@final.txt" is shown as it is. One pass, and each character is
// looked ahead at once at most: git's output (a remote's own lines) may be
// a megabyte of '@' in one run.
std::string MaskPasswordsWithoutScheme(std::string_view text, bool scp_only) {
  std::string out;
  out.reserve(text.size());
  size_t run_colon = std::string_view::npos;  // the current run's first ':' so far
  size_t copied = 0;
  // The last look ahead for a ':' before the run ends: it covered
  // [ahead_from, ahead_stop), and stopped at a ':' when ahead_colon.
  size_t ahead_from = 0;
  size_t ahead_stop = 0;
  bool ahead_colon = false;
  auto colon_ahead = [&](size_t from) {
    if (from < ahead_from || from > ahead_stop) {
      ahead_from = from;
      ahead_stop = from;
      while (ahead_stop < text.size() && !EndsRun(text[ahead_stop]) && text[ahead_stop] != ':') {
        ++ahead_stop;
      }
      ahead_colon = ahead_stop < text.size() && text[ahead_stop] == ':';
    }
    return ahead_colon;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (EndsRun(text[i])) {
      run_colon = std::string_view::npos;
      continue;
    }
    if (text[i] == ':' && run_colon == std::string_view::npos) run_colon = i;
    if (text[i] != '@' || run_colon == std::string_view::npos) continue;
    const size_t from = run_colon + 1;
    if (from < copied) continue;
    if (scp_only && !colon_ahead(i + 1)) continue;
    out.append(text.substr(copied, from - copied));
    out.append("***");
    copied = i;
    // What follows the '@' is a new run: the host, then perhaps a path.
    run_colon = std::string_view::npos;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", search)) {
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && !text::IsCSpace(text[end])) ++end;
    // The last '@' of the authority: a token may itself hold an '@', and
    // hiding too much is harmless where showing too little is not.
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && at > 0) {
      out.append(text.substr(copied, start - copied));
      out.append("***");
      copied = start + at;
    }
    search = start;
  }
  out.append(text.substr(copied));
  return MaskPasswordsWithoutScheme(out, /*scp_only=*/true);
}

namespace {

// How many times a URL is percent-decoded before its credentials are
// judged: git decodes once; a second escape ("%253a") is still no part of a
// user name anyone has, and may be decoded by whatever reads it next.
constexpr int kDecodingRounds = 4;

// Where the host part git hands ssh ends in `text`, whose host part
// starts at `start`: at the first `separator` ('/' after a URL's "://",
// ':' in an scp-like address), or, where git reads a bracketed host (a '['
// at `start`, or the first "@[" anywhere after it), at the first
// `separator` after the ']' that closes it ("[alice:T/OK@host]:r.git"
// reaches ssh as "alice:T/OK@host").
size_t HostPartEnd(std::string_view text, size_t start, char separator) {
  size_t open = text.find("@[", start);
  if (open != std::string_view::npos) {
    ++open;
  } else if (start < text.size() && text[start] == '[') {
    open = start;
  }
  size_t from = start;
  if (open != std::string_view::npos) {
    const size_t close = text.find(']', open + 1);
    if (close != std::string_view::npos) from = close + 1;
  }
  return std::min(text.find(separator, from), text.size());
}

// Where a URL's host part starts: after its "://".
size_t AfterScheme(std::string_view url) { return url.find("://") + 3; }

// The host part git hands ssh for a URL (after "://") or an scp-like
// address, as written.
std::string_view SshHostPart(std::string_view text, bool url) {
  const size_t start = url ? AfterScheme(text) : 0;
  return text.substr(start, HostPartEnd(text, start, url ? '/' : ':') - start);
}

// A URL's host part, decoded until no escape is left (at most
// kDecodingRounds times).
std::string DecodedAuthority(std::string_view url) {
  std::string authority(SshHostPart(url, true));
  for (int round = 0; round < kDecodingRounds; ++round) {
    std::string next = PercentDecoded(authority);
    if (next == authority) break;
    authority = std::move(next);
  }
  return authority;
}

// True when a host part holds a ':' before an '@': a user name and a
// password, where a user name alone ("git@[::1]") has none.
bool HoldsPassword(std::string_view host_part) {
  const size_t colon = host_part.find(':');
  return colon != std::string_view::npos &&
         host_part.find('@', colon + 1) != std::string_view::npos;
}

// Where a password that holds a '/' ends, in an address written with one:
// git ends a host part at its first '/' (a URL's) or ':' (an scp-like
// address's), so "ssh://alice:T/OK@host/r.git" reaches ssh as the host
// "alice:T" and the path "/OK@host/r.git", and "alice:T/OK@host:r.git" as
// the host "alice" and the path "T/OK@host:r.git": the password's tail on
// a command line. Such an address names no user in its host part (and no
// bracket), a URL's ':' there starts no port, and an '@' follows the host
// part: its position, else npos. A path holding an '@' after a host part
// without one ("host:dir/a@b.git") reads the same and is refused with it:
// "user@host:..." or an ssh:// URL names such a path.
size_t CutPasswordEnd(std::string_view text, bool url) {
  const size_t start = url ? AfterScheme(text) : 0;
  if (start > text.size()) return std::string_view::npos;
  const size_t end = HostPartEnd(text, start, url ? '/' : ':');
  const std::string_view part = text.substr(start, end - start);
  if (part.find_first_of("@[") != std::string_view::npos) return std::string_view::npos;
  if (url) {
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) return std::string_view::npos;
    const std::string_view port = part.substr(colon + 1);
    if (port.empty() || text::AllAsciiDigits(port)) return std::string_view::npos;
  }
  return text.find('@', end);
}

// `text` with a password cut by a '/' (CutPasswordEnd) hidden: a URL's
// whole host part up to its '@'.
std::string MaskCutPassword(std::string_view text, bool url) {
  const size_t at = CutPasswordEnd(text, url);
  if (at == std::string_view::npos) return std::string(text);
  // An scp-like address's after its ':' and any '/' that follow it, so
  // " https://alice:TOK@host" shows as " https://***@host".
  const size_t from =
      url ? AfterScheme(text) : std::min(text.find_first_not_of('/', text.find(':') + 1), at);
  return std::string(text.substr(0, from)) + "***" + std::string(text.substr(at));
}

bool StageCarriesCredentials(std::string_view url) {
  const UrlForm form = ReadUrlForm(url);
  if (form == UrlForm::kLocal) return false;
  const std::optional<GitUrl> parsed =
      form == UrlForm::kScp ? std::nullopt : ParseGitUrl(TransportAddress(url));
  if (parsed) {
    // Only the user information: what follows the host is a path, which
    // neither git's credential code nor ssh reads a password from.
    if (parsed->has_userinfo && parsed->password.has_value()) return true;
    // git hands ssh (and looks up) its host part: everything up to the
    // first '/', a '?' or '#' in it too ("ssh://alice:pa?ss@host/r.git"
    // reaches ssh as "alice:pa?ss@host"), and a bracketed host up to its
    // ']' ("ssh://[alice:T/OK@host]/r.git"); an escaped '/' there
    // ("alice%3aT%2fOK%40host") puts the password's pieces on ssh's
    // command line all the same.
    return HoldsPassword(DecodedAuthority(TransportAddress(url))) ||
           CutPasswordEnd(TransportAddress(url), true) != std::string_view::npos;
  }
  if (form != UrlForm::kScp) return false;
  // An scp-like address goes to ssh whole, host part and path.
  if (HoldsPassword(SshHostPart(url, false))) return true;
  if (CutPasswordEnd(url, false) != std::string_view::npos) return true;
  // An http URL short of a '/' ("https:/TOKEN@host/r", " https://TOKEN@...")
  // is one too, to git: ssh would get the token on its command line.
  if (IsHttpScheme(text::StripCSpace(url.substr(0, url.find(':')))) &&
      url.find('@') != std::string_view::npos) {
    return true;
  }
  for (const std::string_view piece : text::SplitOn(url, '/')) {
    if (HoldsPassword(piece)) return true;
  }
  return false;
}

// `url` decoded until no escape is left, at most kDecodingRounds times;
// `visit` sees every stage, the URL as written first, and returns true to
// stop. The last stage visited is returned.
template <class Visit>
std::string DecodingStages(std::string_view url, Visit&& visit) {
  std::string stage(url);
  for (int round = 0; !visit(stage) && round < kDecodingRounds; ++round) {
    std::string next = PercentDecoded(stage);
    if (next == stage) break;
    stage = std::move(next);
  }
  return stage;
}

// True when a URL of a form that may carry no user information holds some:
// the address of a "<transport>::<address>" holds an '@' anywhere (git
// hands it whole to the transport's helper, whose grammar is its own), a
// URL of another scheme an '@' in its host part; as written or decoded.
bool CarriesUserInfo(std::string_view url, UrlForm form) {
  bool carries = false;
  const std::string_view text = form == UrlForm::kTransport ? TransportAddress(url) : url;
  DecodingStages(text, [&](const std::string& stage) {
    carries = form == UrlForm::kTransport
                  ? stage.find('@') != std::string::npos
                  : SshHostPart(stage, true).find('@') != std::string_view::npos;
    return carries;
  });
  return carries;
}

// `url` (of a form other than a local path) with the user information of
// its host part, as git reads that part, hidden: a URL's all of it
// ("ssh://***@host]/r.git"), an scp-like address's password
// ("[alice:***@host]:r.git").
std::string MaskHostPart(std::string_view url, bool is_url) {
  const size_t start = is_url ? AfterScheme(url) : 0;
  const size_t end = HostPartEnd(url, start, is_url ? '/' : ':');
  const std::string_view part = url.substr(start, end - start);
  const size_t at = part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // A URL's is hidden whole, its '[' too, as MaskUrlCredentials hides it.
  size_t from = start;
  if (!is_url) {
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    from = start + colon + 1;
  }
  if (from >= start + at) return std::string(url);
  return std::string(url.substr(0, from)) + "***" + std::string(url.substr(start + at));
}

}  // namespace

bool CarriesCredentialsOutsideHttp(std::string_view url) {
  const UrlForm form = ReadUrlForm(url);
  if (form == UrlForm::kHttp || form == UrlForm::kLocal) return false;
  if (form == UrlForm::kTransport || form == UrlForm::kOtherUrl) {
    if (CarriesUserInfo(url, form)) return true;
  }
  // git decodes a URL before it reads a credential from it or hands its
  // host part to ssh: "ssh://alice%3aTOK@host" reaches ssh as
  // "alice:TOK@host".
  bool carries = false;
  DecodingStages(url, [&](const std::string& stage) {
    carries = StageCarriesCredentials(stage);
    return carries;
  });
  return carries;
}

namespace {

std::string MaskUrlOnce(std::string_view url) {
  std::string name;
  switch (ReadUrlForm(url, &name)) {
    case UrlForm::kLocal:
      // A path holds no user information: "/srv/x:y@z.git" is a folder.
      return std::string(url);
    case UrlForm::kTransport: {
      // The address is its helper's to read: all up to its last '@' may
      // be a user information.
      const std::string_view address = TransportAddress(url);
      const size_t at = address.rfind('@');
      if (at == std::string_view::npos) return std::string(url);
      return name + "::***" + std::string(address.substr(at));
    }
    case UrlForm::kScp: {
      std::string masked(url);
      // An http URL short of a '/' ("https:/TOKEN@host/r"): what it would
      // have as user information.
      const size_t colon = url.find(':');
      if (IsHttpScheme(text::StripCSpace(url.substr(0, colon)))) {
        const size_t from = url.find_first_not_of('/', colon + 1);
        const size_t end = std::min(url.find('/', from), url.size());
        const size_t at = from == std::string_view::npos ? std::string_view::npos
                                                         : url.substr(from, end - from).rfind('@');
        if (at != std::string_view::npos && at > 0) masked.replace(from, at, "***");
      }
      // git reads no user information in an scp-like address's path
      // ("git@host:team/x:y@z.git" names a file "x:y@z.git"): only one
      // that is an http URL short of its "//" ("http:alice:TOK@host/r") is
      // masked as the URL it was meant to be.
      if (IsHttpScheme(text::StripCSpace(url.substr(0, colon)))) {
        masked = MaskPasswordsWithoutScheme(MaskUrlCredentials(masked), /*scp_only=*/false);
      } else {
        masked = MaskUrlCredentials(masked);
      }
      return MaskHostPart(masked, false);
    }
    default:
      return MaskHostPart(MaskUrlCredentials(url), true);
  }
}

}  // namespace

std::string MaskUrl(std::string_view url) { return MaskUrlOnce(url); }

std::string MaskRefusedUrl(std::string_view url) {
  const size_t transport = TransportLength(url);
  if (transport != std::string_view::npos) {
    // A transport's address is its helper's to read: all up to its last
    // '@', decoded, may be a user information.
    const std::string decoded =
        DecodingStages(url.substr(transport + 2), [](const std::string&) { return false; });
    const size_t at = decoded.rfind('@');
    if (at == std::string::npos) return std::string(url);
    return std::string(url.substr(0, transport + 2)) + "***" + decoded.substr(at);
  }
  // Shown decoded, as git reads it, so an escaped ':' or '@' hides nothing;
  // masked before each decoding too, so a password whose escapes decode to
  // what ends a user information ('/', a blank, a line break) is hidden
  // while it is still one piece.
  const UrlForm form = ReadUrlForm(url);
  // A password cut by a '/' hidden first, from its start to its '@'.
  std::string stage =
      form == UrlForm::kLocal ? std::string(url) : MaskCutPassword(url, form != UrlForm::kScp);
  if (stage == url && ParseGitUrl(url) && form != UrlForm::kLocal) {
    // The host part as written goes to ssh whole: its user information is
    // hidden decoded, as one piece ("alice%3aT%2fOK%40h" is "***@h").
    const size_t start = AfterScheme(url);
    const size_t end = HostPartEnd(url, start, '/');
    const std::string authority = DecodedAuthority(url);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) stage.replace(start, end - start, "***" + authority.substr(at));
  }
  stage = MaskUrl(stage);
  for (int round = 0; round < kDecodingRounds; ++round) {
    std::string next = MaskUrl(PercentDecoded(stage));
    if (next == stage) break;
    stage = std::move(next);
  }
  return stage;
}

std::string UserInfoRefusal(std::string_view url, UrlForm form, std::string_view name) {
  const std::string shown = "Invalid URL '" + MaskRefusedUrl(url) + "': git's ";
  const std::string transport(name);
  if (form == UrlForm::kTransport) {
    return shown + transport +
           "::<address> form may not carry a user name or password here (git hands the address "
           "whole to git-remote-" +
           transport +
           " on a command line every user of this machine can read); give the address without "
           "\"" +
           transport + "::\" and keep the password in a credential helper";
  }
  return shown + transport +
         ":// URLs may not carry a user name or password here; only http and https URLs (whose "
         "password goes to a credential helper) and ssh or scp-like addresses with a user name "
         "alone may";
}

Status CheckUrlForGit(std::string_view url) {
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    return Status::InvalidArgument("Invalid URL (it holds a line break): '" + MaskRefusedUrl(url) +
                                   "'");
  }
  std::string name;
  const UrlForm form = ReadUrlForm(url, &name);
  if ((form == UrlForm::kTransport || form == UrlForm::kOtherUrl) && CarriesUserInfo(url, form)) {
    return Status::InvalidArgument(UserInfoRefusal(url, form, name));
  }
  if (form == UrlForm::kHttp && CutPasswordEnd(url, true) != std::string_view::npos) {
    return Status::InvalidArgument("Invalid URL '" + MaskRefusedUrl(url) + "'" +
                                   kPasswordCutBySlash);
  }
  if (CarriesCredentialsOutsideHttp(url)) {
    return Status::InvalidArgument("Invalid URL '" + MaskRefusedUrl(url) + "'" +
                                   kCredentialsOnlyOverHttp);
  }
  return Status::OK();
}

}  // namespace quillon::git
