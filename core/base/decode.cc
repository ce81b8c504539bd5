#include "core/base/decode.h"

#include <cstdint>
#include <cstring>

#include "core/base/byte_blocks.h"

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

size_t Utf8SequenceAt(std::string_view bytes, size_t i, bool* whole) {
  const Lead lead = ClassifyLead(static_cast<uint8_t>(bytes[i]));
  *whole = lead.length == 1;
  if (lead.length <= 1) return 1;
  size_t taken = 1;
  while (taken < static_cast<size_t>(lead.length) && i + taken < bytes.size()) {
    const uint8_t c = static_cast<uint8_t>(bytes[i + taken]);
    const uint8_t lo = taken == 1 ? lead.lo : 0x80;
    const uint8_t hi = taken == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) break;
    ++taken;
  }
  *whole = taken == static_cast<size_t>(lead.length);
  return taken;
}

size_t AsciiPrefix(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = blocks::CleanPrefix(p, n, blocks::High);
  while (i < n && static_cast<uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

size_t CountCodePoints(std::string_view utf8) {
  const char* p = utf8.data();
  const size_t n = utf8.size();
  size_t i = n / blocks::kSize * blocks::kSize;
  size_t count = i - blocks::CountBlocks(p, i, blocks::Continuation);
  for (; i < n; ++i) count += (static_cast<uint8_t>(p[i]) & 0xC0) != 0x80;
  return count;
}

void AppendUtf8Lossy(std::string_view bytes, std::string* out) {
  const size_t n = bytes.size();
  size_t i = 0;
  size_t run = 0;  // start of the well-formed bytes not yet appended
  while (i < n) {
    i += AsciiPrefix(bytes.substr(i));
    if (i >= n) break;
    bool whole = false;
    const size_t taken = Utf8SequenceAt(bytes, i, &whole);
    if (!whole) {
      out->append(bytes.data() + run, i - run);
      out->append(kReplacement, 3);  // one mark for the whole broken prefix
      run = i + taken;
    }
    i += taken;
  }
  out->append(bytes.data() + run, n - run);
}

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendUtf8Lossy(bytes, &out);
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
