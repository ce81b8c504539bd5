// Safety contract: plain loops over the given range with no look-ahead past
// its end; the UTF-8 counter classifies each byte by itself (a lead byte
// and the byte after it decide an ideograph, and the second byte is read
// only when it lies inside the range).
#include "core/trim/token_estimate.h"

#include <cstring>

namespace quillon::trim {
namespace {

constexpr bool IsWeighedIdeograph(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

// Characters in UTF-8 are the bytes that are not continuation bytes. An
// ideograph of the weighed blocks is a three-byte sequence led by E3 (second
// byte 90..BF: U+3400..U+3FFF), E4 (second byte not B7: U+4000..U+4FFF
// without U+4DC0..U+4DFF) or E5..E9 (U+5000..U+9FFF).
template <bool kCheckEnd>
inline void CountBlock(const unsigned char* s, size_t begin, size_t end, size_t n, uint64_t& chars,
                       uint64_t& ideographs) {
  for (size_t i = begin; i < end; ++i) {
    const unsigned char b = s[i];
    chars += (b & 0xC0) != 0x80;
    if (b >= 0xE3 && b <= 0xE9) {
      if (b >= 0xE5) {
        ++ideographs;
      } else if (!kCheckEnd || i + 1 < n) {
        const unsigned char next = s[i + 1];
        ideographs += b == 0xE3 ? next >= 0x90 : next != 0xB7;
      }
    }
  }
}

}  // namespace

CharCounts CountUtf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  uint64_t chars = 0, ideographs = 0;
  size_t i = 0;
  // Pure-ASCII runs of 8 bytes need neither check: one test per word.
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ULL) == 0) {
      chars += 8;
      i += 8;
      continue;
    }
    // The last byte of the block may lead a sequence whose second byte
    // lies past the block but, when it exists, inside the text.
    CountBlock<true>(s, i, i + 8, n, chars, ideographs);
    i += 8;
  }
  CountBlock<true>(s, i, n, n, chars, ideographs);
  return {chars, ideographs};
}

CharCounts CountUcs1(const uint8_t*, size_t n) {
  // Every character of the one-byte form is below U+0100.
  return {n, 0};
}

CharCounts CountUcs2(const uint16_t* units, size_t n) {
  uint64_t ideographs = 0;
  for (size_t i = 0; i < n; ++i) ideographs += IsWeighedIdeograph(units[i]);
  return {n, ideographs};
}

CharCounts CountUcs4(const uint32_t* units, size_t n) {
  uint64_t ideographs = 0;
  for (size_t i = 0; i < n; ++i) ideographs += IsWeighedIdeograph(units[i]);
  return {n, ideographs};
}

}  // namespace quillon::trim
