#include "core/base/decode.h"

#include <cstdint>

namespace quillon {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence a lead byte starts, and the range its
// first continuation byte must fall in (the rest are always 80..BF).
struct Lead {
  int length;  // 0: the byte cannot start a sequence
  uint8_t lo;
  uint8_t hi;
};

Lead ClassifyLead(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = ClassifyLead(b);
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    int taken = 1;
    while (taken < lead.length && i + taken < n) {
      const uint8_t c = static_cast<uint8_t>(bytes[i + taken]);
      const uint8_t lo = taken == 1 ? lead.lo : 0x80;
      const uint8_t hi = taken == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) break;
      ++taken;
    }
    if (taken == lead.length) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;  // one mark for the whole broken prefix
    }
    i += taken;
  }
  return out;
}

std::string NormalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string DecodeOutput(std::string_view bytes) {
  return NormalizeNewlines(DecodeUtf8Lossy(bytes));
}

}  // namespace quillon
