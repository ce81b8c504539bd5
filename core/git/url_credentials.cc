#include "core/git/url_credentials.h"

#include <algorithm>

#include "core/base/strings.h"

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

Result<UrlForGit> PrepareUrl(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  if (!parsed || !IsHttpScheme(parsed->scheme)) return UrlForGit{std::string(url), std::nullopt};
  if (parsed->has_userinfo && parsed->raw_host.find('@') != std::string::npos) {
    return Status::InvalidArgument(kRawAtInUserInfo);
  }
  if (parsed->host.find('@') != std::string::npos) return Status::InvalidArgument(kAtInHost);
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
  prepared.url = text::AsciiLower(parsed->scheme) + "://" + parsed->raw_host + parsed->rest;
  if (parsed->has_userinfo) {
    prepared.credential =
        HttpCredential{parsed->host, parsed->username, parsed->password.value_or(""),
                       text::AsciiLower(parsed->scheme) + "://" + parsed->raw_host};
  }
  return prepared;
}

bool HasHttpCredentials(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  return parsed && parsed->has_userinfo && IsHttpScheme(parsed->scheme);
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

// What follows a URL's "://" up to the first '/' as written, decoded until
// no escape is left (at most kDecodingRounds times).
std::string DecodedAuthority(std::string_view url) {
  const std::string_view after = url.substr(url.find("://") + 3);
  std::string authority(after.substr(0, after.find('/')));
  for (int round = 0; round < kDecodingRounds; ++round) {
    std::string next = PercentDecoded(authority);
    if (next == authority) break;
    authority = std::move(next);
  }
  return authority;
}

bool StageCarriesCredentials(std::string_view url) {
  if (const std::optional<GitUrl> parsed = ParseGitUrl(url)) {
    // Only the user information: what follows the host is a path, which
    // neither git's credential code nor ssh reads a password from.
    if (parsed->has_userinfo && parsed->password.has_value()) return true;
    // git hands ssh (and looks up) everything up to the first '/', a '?'
    // or '#' in it too: "ssh://alice:pa?ss@host/r.git" reaches ssh as
    // "alice:pa?ss@host"; an escaped '/' there ("alice%3aT%2fOK%40host")
    // puts the password's pieces on ssh's command line all the same.
    const size_t colon_at = DecodedAuthority(url).find(':');
    return colon_at != std::string::npos &&
           DecodedAuthority(url).find('@', colon_at + 1) != std::string::npos;
  }
  // Without "://", git takes a text for a local path when a '/' comes
  // before its first ':' (or it has none): nothing reads a password there.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    return false;
  }
  // An scp-like address goes to ssh whole, host part and path.
  for (const std::string_view piece : text::SplitOn(url, '/')) {
    const size_t c = piece.find(':');
    if (c != std::string_view::npos && piece.find('@', c + 1) != std::string_view::npos) {
      return true;
    }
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

}  // namespace

bool CarriesCredentialsOutsideHttp(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  if (parsed && IsHttpScheme(parsed->scheme)) return false;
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

std::string MaskUrl(std::string_view url) {
  return MaskPasswordsWithoutScheme(MaskUrlCredentials(url), /*scp_only=*/false);
}

std::string MaskRefusedUrl(std::string_view url) {
  // Shown decoded, as git reads it, so an escaped ':' or '@' hides nothing;
  // masked before each decoding too, so a password whose escapes decode to
  // what ends a user information ('/', a blank, a line break) is hidden
  // while it is still one piece.
  std::string stage(url);
  if (ParseGitUrl(url)) {
    // The part before the first '/' as written goes to ssh whole: its
    // user information is hidden decoded, as one piece ("alice%3aT%2fOK%40h"
    // is "***@h").
    const size_t start = url.find("://") + 3;
    const size_t end = std::min(url.find('/', start), url.size());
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

Status CheckUrlForGit(std::string_view url) {
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    return Status::InvalidArgument("Invalid URL (it holds a line break): '" + MaskRefusedUrl(url) +
                                   "'");
  }
  if (CarriesCredentialsOutsideHttp(url)) {
    return Status::InvalidArgument("Invalid URL '" + MaskRefusedUrl(url) + "'" +
                                   kCredentialsOnlyOverHttp);
  }
  return Status::OK();
}

}  // namespace quillon::git
