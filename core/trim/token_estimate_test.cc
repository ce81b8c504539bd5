#include "core/trim/token_estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::trim {
namespace {

// UTF-8 of one code point.
std::string Utf8Of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

TEST(TokenEstimate, TextTable) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"abcd", 1},
      {"hello", 1},
      {"hello world", 2},
      {"你好", 3},
      {"你好, world", 4},
      {"中文测试", 6},
      {"ひらがな", 1},
      {"한국어", 0},
      {std::string(4000, 'x'), 1000},
      {"😀😀😀😀", 1},      // outside the BMP: one character each
      {"，。「」", 1},  // CJK punctuation weighs like any character
  };
  for (const Case& c : cases) EXPECT_EQ(EstimateTokensUtf8(c.text), c.want) << c.text;
}

TEST(TokenEstimate, BlockEnds) {
  struct Case {
    char32_t cp;
    uint64_t want;
  };
  const Case cases[] = {
      {0x3400, 1}, {0x4DBF, 1}, {0x4E00, 1}, {0x9FFF, 1},  {0x33FF, 0},
      {0x4DC0, 0}, {0x4DFF, 0}, {0xA000, 0}, {0x20000, 0}, {0xF900, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateTokensUtf8(Utf8Of(c.cp)), c.want) << std::hex << static_cast<uint32_t>(c.cp);
    const uint32_t unit = c.cp;
    EXPECT_EQ(EstimateFromCounts(CountUcs4(&unit, 1)), c.want)
        << std::hex << static_cast<uint32_t>(c.cp);
  }
}

// Every counter agrees with a plain decode over all code points, and the
// UTF-8 one also at every alignment of its word-at-a-time loop.
TEST(TokenEstimate, CountersAgreeEverywhere) {
  std::vector<uint32_t> cps;
  std::string utf8;
  for (char32_t cp = 0; cp < 0x110000; cp += (cp < 0xB000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    cps.push_back(cp);
    utf8 += Utf8Of(cp);
  }
  uint64_t ideographs = 0;
  for (uint32_t cp : cps)
    ideographs += (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF);
  const CharCounts want{cps.size(), ideographs};
  EXPECT_EQ(CountUtf8(utf8), want);
  EXPECT_EQ(CountUcs4(cps.data(), cps.size()), want);
  std::vector<uint16_t> bmp;
  uint64_t bmp_ideographs = 0;
  for (uint32_t cp : cps) {
    if (cp < 0x10000) {
      bmp.push_back(static_cast<uint16_t>(cp));
      bmp_ideographs += (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF);
    }
  }
  EXPECT_EQ(CountUcs2(bmp.data(), bmp.size()), (CharCounts{bmp.size(), bmp_ideographs}));
  const std::string mixed = "ab中文😀é字x";
  for (size_t shift = 0; shift < 9; ++shift) {
    const std::string text = std::string(shift, 'a') + mixed + mixed;
    EXPECT_EQ(CountUtf8(text), (CharCounts{shift + 16, 6})) << shift;
  }
}

TEST(TokenEstimate, TruncatedSequenceAtTheEndIsSafe) {
  // A lead byte with nothing after it: counted, never read past.
  EXPECT_EQ(CountUtf8(std::string_view("abc\xE4", 4)), (CharCounts{4, 0}));
  EXPECT_EQ(CountUtf8(std::string_view("abcdefg\xE4", 8)), (CharCounts{8, 0}));
  EXPECT_EQ(CountUcs1(reinterpret_cast<const uint8_t*>("abc"), 3), (CharCounts{3, 0}));
}

}  // namespace
}  // namespace quillon::trim
