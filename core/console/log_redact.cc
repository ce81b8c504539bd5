#include "core/console/log_redact.h"

#include <array>

namespace quillon::console {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeChar(char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Characters that end the authority part of a URL inside free text.
bool EndsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`':
    case '\\':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  }
}

struct TokenKind {
  std::string_view prefix;
  bool underscore_ok;  // whether '_' belongs to the token's body
};

constexpr std::array<TokenKind, 6> kTokens = {{
    {"github_pat_", true},
    {"ghp_", false},
    {"gho_", false},
    {"ghu_", false},
    {"ghs_", false},
    {"ghr_", false},
}};
constexpr size_t kMinTokenBody = 20;

// Length of the token body at `pos`, or 0 when fewer than kMinTokenBody.
size_t TokenBody(std::string_view s, size_t pos, bool underscore_ok) {
  size_t n = 0;
  while (pos + n < s.size() && (IsAsciiAlnum(s[pos + n]) || (underscore_ok && s[pos + n] == '_')))
    ++n;
  return n >= kMinTokenBody ? n : 0;
}

std::string MaskUrlUserInfo(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const size_t sep = line.find("://", i);
    if (sep == std::string_view::npos) break;
    // A scheme of at least one character must precede "://".
    if (sep == 0 || !IsSchemeChar(line[sep - 1])) {
      out.append(line.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    const size_t start = sep + 3;
    size_t end = start;
    size_t last_at = std::string_view::npos;
    while (end < line.size() && !EndsAuthority(line[end])) {
      if (line[end] == '@') last_at = end;
      ++end;
    }
    out.append(line.substr(i, start - i));
    if (last_at != std::string_view::npos && last_at > start) {
      out.append("***");
      i = last_at;  // the '@' and the host are kept
    } else {
      i = start;
    }
  }
  out.append(line.substr(std::min(i, line.size())));
  return out;
}

std::string MaskTokens(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    bool masked = false;
    if (line[i] == 'g') {
      for (const TokenKind& kind : kTokens) {
        if (line.substr(i, kind.prefix.size()) != kind.prefix) continue;
        const size_t body = TokenBody(line, i + kind.prefix.size(), kind.underscore_ok);
        if (body == 0) continue;
        out.append(kind.prefix);
        out.append("***");
        i += kind.prefix.size() + body;
        masked = true;
        break;
      }
    }
    if (!masked) out.push_back(line[i++]);
  }
  return out;
}

}  // namespace

std::string RedactLogLine(std::string_view line) {
  if (line.find("://") == std::string_view::npos && line.find('g') == std::string_view::npos) {
    return std::string(line);
  }
  return MaskTokens(MaskUrlUserInfo(line));
}

}  // namespace quillon::console
