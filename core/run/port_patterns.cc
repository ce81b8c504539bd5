#include "core/run/port_patterns.h"

#include <algorithm>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::run {
namespace {

using text::AsciiLower;
using text::IsAsciiDigit;
// Python's \s for ASCII text, which the patterns were written for.
constexpr bool IsSpace(char c) { return text::IsPythonSpace(c); }
bool IsWord(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One successful match: where it ends and the port it names (0 when the
// digits are out of range, so the match still consumes its text).
struct Match {
  size_t end = 0;
  int port = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  size_t size() const { return t_.size(); }
  char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

  // Literal `word` at `i`; returns the position after it, or npos.
  size_t Lit(size_t i, std::string_view word, bool fold = false) const {
    if (i > t_.size() || t_.size() - i < word.size()) return std::string_view::npos;
    for (size_t k = 0; k < word.size(); ++k) {
      const char c = fold ? AsciiLower(t_[i + k]) : t_[i + k];
      if (c != word[k]) return std::string_view::npos;
    }
    return i + word.size();
  }
  size_t Char(size_t i, char c) const {
    return (i < t_.size() && t_[i] == c) ? i + 1 : std::string_view::npos;
  }
  size_t Spaces(size_t i) const {
    while (i < t_.size() && IsSpace(t_[i])) ++i;
    return i;
  }
  // \d{2,5}, greedy: the match with its value, or nothing.
  std::optional<Match> Port(size_t i) const {
    if (i == std::string_view::npos) return std::nullopt;
    size_t n = 0;
    int value = 0;
    while (n < 5 && i + n < t_.size() && IsAsciiDigit(t_[i + n])) {
      value = value * 10 + (t_[i + n] - '0');
      ++n;
    }
    if (n < 2) return std::nullopt;
    return Match{i + n, (value >= 10 && value <= 65535) ? value : 0};
  }
  // The first position at or after `i` where "port\s*:\s*\d{2}" begins
  // (size() when none), and of the first '}'. Kept across calls so that many
  // listen calls in one text cost one pass, not one pass each.
  size_t NextPortMember(size_t i) const {
    if (next_member_.empty()) {
      next_member_.assign(t_.size() + 1, t_.size());
      for (size_t q = t_.size(); q-- > 0;) {
        next_member_[q] = PortMemberAt(q) ? q : next_member_[q + 1];
      }
    }
    return next_member_[std::min(i, t_.size())];
  }
  size_t NextCloseBrace(size_t i) const {
    if (next_brace_.empty()) {
      next_brace_.assign(t_.size() + 1, t_.size());
      for (size_t q = t_.size(); q-- > 0;) next_brace_[q] = t_[q] == '}' ? q : next_brace_[q + 1];
    }
    return next_brace_[std::min(i, t_.size())];
  }
  // \d+ ; position after the run or npos.
  size_t Digits(size_t i) const {
    const size_t start = i;
    while (i < t_.size() && IsAsciiDigit(t_[i])) ++i;
    return i == start ? std::string_view::npos : i;
  }

 private:
  bool PortMemberAt(size_t q) const {
    size_t r = Lit(q, "port");
    if (r == std::string_view::npos) return false;
    r = Char(Spaces(r), ':');
    return r != std::string_view::npos && Port(Spaces(r)).has_value();
  }

  std::string_view t_;
  mutable std::vector<size_t> next_member_;
  mutable std::vector<size_t> next_brace_;
};

constexpr size_t kNone = std::string_view::npos;

// port\s*=\s*(\d{2,5}), letter case ignored.
std::optional<Match> AssignmentAt(const Scanner& s, size_t i) {
  size_t p = s.Lit(i, "port", /*fold=*/true);
  if (p == kNone) return std::nullopt;
  p = s.Char(s.Spaces(p), '=');
  if (p == kNone) return std::nullopt;
  return s.Port(s.Spaces(p));
}

// (?<![.\w/])(?:\d+\.\d+\.\d+\.\d+|localhost|127\.0\.0\.1):(\d{2,5})
std::optional<Match> HostPortAt(const Scanner& s, size_t i) {
  if (i > 0) {
    const char before = s.at(i - 1);
    if (before == '.' || before == '/' || IsWord(before)) return std::nullopt;
  }
  size_t p = s.Digits(i);
  for (int dot = 0; dot < 3 && p != kNone; ++dot) p = s.Digits(s.Char(p, '.'));
  if (p == kNone) p = s.Lit(i, "localhost");
  // 127.0.0.1 is a dotted quad already, so the dotted-quad branch has
  // decided that case; only localhost can still lead to a match.
  if (p == kNone) return std::nullopt;
  return s.Port(s.Char(p, ':'));
}

// \.listen\s*\(\s*(?:\{[^}]*?port\s*:\s*)?(\d{2,5})
std::optional<Match> ListenAt(const Scanner& s, size_t i) {
  size_t p = s.Lit(i, ".listen");
  if (p == kNone) return std::nullopt;
  p = s.Char(s.Spaces(p), '(');
  if (p == kNone) return std::nullopt;
  p = s.Spaces(p);
  if (s.Char(p, '{') != kNone) {
    // The shortest stretch before "port:" that still leads to a number,
    // within the brace.
    const size_t hit = s.NextPortMember(p + 1);
    if (hit < s.NextCloseBrace(p + 1)) {
      size_t r = s.Char(s.Spaces(s.Lit(hit, "port")), ':');
      return s.Port(s.Spaces(r));
    }
  }
  return s.Port(p);
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// ['"]port['"\s,]+(\d{2,5})
std::optional<Match> QuotedKeyAt(const Scanner& s, size_t i) {
  if (!IsQuote(s.at(i)) || i >= s.size()) return std::nullopt;
  size_t p = s.Lit(i + 1, "port");
  if (p == kNone) return std::nullopt;
  const size_t start = p;
  while (p < s.size() && (IsQuote(s.at(p)) || IsSpace(s.at(p)) || s.at(p) == ',')) ++p;
  if (p == start) return std::nullopt;
  return s.Port(p);
}

// \{\s*port\s*:\s*(\d{2,5})\s*\}
std::optional<Match> BareObjectAt(const Scanner& s, size_t i) {
  size_t p = s.Char(i, '{');
  if (p == kNone) return std::nullopt;
  p = s.Lit(s.Spaces(p), "port");
  if (p == kNone) return std::nullopt;
  p = s.Char(s.Spaces(p), ':');
  if (p == kNone) return std::nullopt;
  auto m = s.Port(s.Spaces(p));
  // Fewer digits cannot help: a digit would then stand before the brace.
  if (!m || s.Char(s.Spaces(m->end), '}') == kNone) return std::nullopt;
  m->end = s.Spaces(m->end) + 1;
  return m;
}

// (?:--port|-p)\s+(\d{2,5})
std::optional<Match> OptionAt(const Scanner& s, size_t i) {
  size_t p = s.Lit(i, "--port");
  if (p == kNone) p = s.Lit(i, "-p");
  if (p == kNone) return std::nullopt;
  const size_t q = s.Spaces(p);
  if (q == p) return std::nullopt;
  return s.Port(q);
}

using Pattern = std::optional<Match> (*)(const Scanner&, size_t);

// Every non-overlapping match, left to right, like a regex find-all.
void FindAll(std::string_view text, Pattern pattern, PortSet* out) {
  const Scanner s(text);
  size_t i = 0;
  while (i < text.size()) {
    if (auto m = pattern(s, i)) {
      if (m->port != 0) out->insert(m->port);
      i = m->end > i ? m->end : i + 1;
    } else {
      ++i;
    }
  }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t SequenceLength(std::string_view b, size_t i) {
  const auto u = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  const unsigned char c = u(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b.size() - i < n) return 0;
  if (u(i + 1) < lo || u(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (u(i + k) < 0x80 || u(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

PortSet ExtractPorts(std::string_view text) {
  PortSet ports;
  for (Pattern p : {AssignmentAt, HostPortAt, ListenAt, QuotedKeyAt, BareObjectAt}) {
    FindAll(text, p, &ports);
  }
  return ports;
}

PortSet ExtractPortOptions(std::string_view text) {
  PortSet ports;
  FindAll(text, OptionAt, &ports);
  return ports;
}

std::string DropInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = SequenceLength(bytes, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

const std::vector<std::string>& PortConfigFileNames() {
  static const std::vector<std::string> kNames = {
      ".env",
      ".env.local",
      ".env.development",
      ".env.dev",
      "vite.config.js",
      "vite.config.ts",
      "vite.config.mjs",
      "next.config.js",
      "next.config.mjs",
      "next.config.ts",
      "webpack.config.js",
      "webpack.config.ts",
      "docker-compose.yml",
      "docker-compose.yaml",
      "Dockerfile",
      ".flaskenv",
      "config.py",
      "settings.py",
      "config.json",
      "config.yaml",
      "config.yml",
      "application.yml",
      "application.properties",
  };
  return kNames;
}

ProjectPortScan ScanProjectConfigFiles(const std::string& base_dir) {
  ProjectPortScan scan;
  for (const std::string& name : PortConfigFileNames()) {
    const std::string path = JoinPath(base_dir, name);
    if (!IsRegularFile(path)) continue;
    if (const Result<std::string> bytes = ReadProjectFile(path); bytes.ok()) {
      scan.ports.merge(ExtractPorts(DropInvalidUtf8(*bytes)));
    }
  }
  const std::string pkg = JoinPath(base_dir, "package.json");
  if (Result<std::string> bytes = ReadProjectFile(pkg); bytes.ok()) {
    scan.package_json = std::move(*bytes);
  }
  return scan;
}

}  // namespace quillon::run
