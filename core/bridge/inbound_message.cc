// Safety contract: see inbound_message.h. Every function is total over
// any bytes: malformed UTF-8 is walked byte by byte, never read past its end.
#include "core/bridge/inbound_message.h"

#include <cstdint>

namespace quillon::bridge {
namespace {

std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The code point at `i` and its length in bytes (1 for a byte that does not
// start a complete sequence, read as itself).
uint32_t CodePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  len = SequenceLength(lead);
  if (len == 1 || i + len > s.size()) {
    len = 1;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  uint32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool IsSpace(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string DedupeKey(const InboundMessage& m) {
  if (!m.id_key.empty()) return m.id_key;
  if (m.time_window.empty()) return "";
  std::string key = m.group ? "tgrp_" + m.group_id + "_" : std::string("tpm_");
  key += m.sender;
  key += '_';
  key += Utf8Prefix(m.content, 200);
  key += '_';
  key += m.time_window;
  return key;
}

std::string AgentConversation(const InboundMessage& m) {
  if (m.group) return "mirel_grp_" + m.group_id;
  std::string id = "mirel_pm_" + m.sender;
  if (!m.chat_session.empty()) id += "_" + m.chat_session;
  return id;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    std::size_t len = 0;
    CodePointAt(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

std::string ValidUtf8(std::string_view bytes) {
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // the shortest form's first code point
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    const uint32_t cp = CodePointAt(bytes, i, len);
    if (len == 1) {  // ASCII, or a byte that starts no complete sequence
      out += cp < 0x80 ? std::string(1, static_cast<char>(cp)) : std::string("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    bool whole = true;
    for (std::size_t k = 1; k < len; ++k) whole = whole && (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool valid = cp >= kLeast[len] && (cp < 0xD800 || cp > 0xDFFF) && cp <= 0x10FFFF;
    out += valid ? bytes.substr(i, len) : std::string_view("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

std::string_view StripSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!IsSpace(CodePointAt(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    const uint32_t cp = CodePointAt(text, start, len);
    // A last byte that does not end a whole character is no white space.
    if (start + len != end || !IsSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillon::bridge
