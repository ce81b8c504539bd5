// Safety contract: see inbound_rules.h.
#include "core/bridge/inbound_rules.h"

#include <cstdint>
#include <cstdio>

namespace quillon::bridge {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsWordByte(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as word characters, so a
  // name followed by CJK letters is a longer word, not a mention.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c >= 0x80;
}

// "@" + word as a whole word anywhere in `content` (ASCII case ignored).
bool HasAtWord(std::string_view content, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = content.find('@'); at != std::string_view::npos;
       at = content.find('@', at + 1)) {
    const std::size_t start = at + 1;
    if (content.size() - start < word.size()) return false;
    if (!EqualsIgnoringAsciiCase(content.substr(start, word.size()), word)) continue;
    const std::size_t end = start + word.size();
    if (end == content.size() || !IsWordByte(static_cast<unsigned char>(content[end]))) return true;
  }
  return false;
}

// Decodes one UTF-8 character at `i` (advancing it); invalid input gives
// U+FFFD and consumes one byte.
uint32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return ((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const uint32_t cp =
          ((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2);
      if (cp >= 0x800) {
        i += 3;
        return cp;  // surrogate code points pass through as Python's str would hold them
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const uint32_t cp = ((b0 & 0x07u) << 18) | (static_cast<uint32_t>(c1) << 12) |
                          (static_cast<uint32_t>(c2) << 6) | static_cast<uint32_t>(c3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        i += 4;
        return cp;
      }
    }
  }
  ++i;
  return 0xFFFD;
}

void AppendEscape(std::string& out, uint32_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
  out += buf;
}

}  // namespace

bool MentionsAgent(std::string_view agent_name, const std::vector<std::string>& mention_entries,
                   std::string_view content) {
  for (const std::string& entry : mention_entries) {
    if (MentionNamesAgent(entry, agent_name)) return true;
  }
  return HasAtWord(content, agent_name) || HasAtWord(content, "all");
}

bool MentionNamesAgent(std::string_view entry, std::string_view agent_name) {
  return (!agent_name.empty() && EqualsIgnoringAsciiCase(entry, agent_name)) ||
         EqualsIgnoringAsciiCase(entry, "all");
}

GroupRateDecision DecideGroupRate(double now, std::optional<double> last,
                                  const std::vector<double>& times, bool mentioned,
                                  const GroupRateLimits& limits) {
  GroupRateDecision d;
  if (!mentioned && last) {
    d.since_last = now - *last;
    if (d.since_last < limits.cooldown_sec) {
      d.verdict = GroupRateVerdict::kCooldown;
      return d;
    }
  }
  for (double t : times) {
    if (now - t < limits.window_sec) d.window.push_back(t);
  }
  d.cap = mentioned ? limits.max_replies_mentioned : limits.max_replies;
  d.verdict = d.window.size() >= d.cap ? GroupRateVerdict::kCapped : GroupRateVerdict::kAccept;
  return d;
}

std::string JsonAsciiString(std::string_view utf8) {
  std::string out = "\"";
  out.reserve(utf8.size() + 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      AppendEscape(out, cp);
    } else {
      const uint32_t v = cp - 0x10000;
      AppendEscape(out, 0xD800 + (v >> 10));
      AppendEscape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
  return out;
}

std::string FallbackMessageBody(std::string_view to_id, std::string_view content,
                                std::string_view msg_id) {
  return "{\"to_id\": " + JsonAsciiString(to_id) + ", \"content\": " + JsonAsciiString(content) +
         ", \"msg_id\": " + JsonAsciiString(msg_id) + "}";
}

}  // namespace quillon::bridge
