// Token estimates without a tokenizer: a character of the two main CJK
// ideograph blocks (U+3400..U+4DBF, U+4E00..U+9FFF) weighs 1.5 tokens, any
// other character 0.25, and one text's estimate is the sum truncated to an
// integer, that is (characters + 5 * ideographs) / 4 rounded down.
//
// Safety contract: the counters read exactly the bytes or code units they
// are given, never allocate and never fail; on malformed UTF-8 they still
// end, counting every byte that is not a continuation byte as a character.
#ifndef QUILLON_CORE_TRIM_TOKEN_ESTIMATE_H_
#define QUILLON_CORE_TRIM_TOKEN_ESTIMATE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon::trim {

// Characters (code points) of a text and how many of them are ideographs
// of the two weighed blocks.
struct CharCounts {
  uint64_t chars = 0;
  uint64_t ideographs = 0;
  bool operator==(const CharCounts&) const = default;
};

// Counts UTF-8 text (lone surrogates in their three-byte form count once).
CharCounts CountUtf8(std::string_view utf8);

// Counts text held as fixed-width code units (the runtime's one-, two- and
// four-byte string forms).
CharCounts CountUcs1(const uint8_t* units, size_t n);
CharCounts CountUcs2(const uint16_t* units, size_t n);
CharCounts CountUcs4(const uint32_t* units, size_t n);

// The estimate of one text from its counts.
constexpr uint64_t EstimateFromCounts(const CharCounts& c) {
  return (c.chars + 5 * c.ideographs) / 4;
}

// The estimate of one UTF-8 text.
inline uint64_t EstimateTokensUtf8(std::string_view utf8) {
  return EstimateFromCounts(CountUtf8(utf8));
}

// Flat weights of the message estimate.
inline constexpr uint64_t kPerMessageTokens = 3;
inline constexpr uint64_t kNonTextPartTokens = 1500;

}  // namespace quillon::trim

#endif  // QUILLON_CORE_TRIM_TOKEN_ESTIMATE_H_
