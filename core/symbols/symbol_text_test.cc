#include "core/symbols/symbol_text.h"

#include <gtest/gtest.h>

namespace quillon::symbols {
namespace {

TEST(SymbolText, CutCharsCountsCodePoints) {
  EXPECT_EQ(CutChars("héllo", 2), "hé");
  EXPECT_EQ(CutChars("常量常量", 3), "常量常");
  EXPECT_EQ(CutChars("ab", 10), "ab");
  EXPECT_EQ(CountChars("é常x"), 3u);
}

TEST(SymbolText, StripIsPythonsUnicodeStrip) {
  EXPECT_EQ(StripSpace(" \t\xC2\xA0"
                       "func f()\xE3\x80\x80\r\n"),
            "func f()");
  EXPECT_EQ(RStripSpace("\tx = 1 \r"), "\tx = 1");
  EXPECT_EQ(StripSpace("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is no white space
  EXPECT_EQ(StripSpace("   "), "");
}

TEST(SymbolText, UpperCaseNames) {
  EXPECT_EQ(IsUpperCaseName("MAX_SIZE"), UpperCase::kYes);
  EXPECT_EQ(IsUpperCaseName("__"), UpperCase::kYes);
  EXPECT_EQ(IsUpperCaseName("Max"), UpperCase::kNo);
  EXPECT_EQ(IsUpperCaseName("Ästhetik"), UpperCase::kNo);
  EXPECT_EQ(IsUpperCaseName("ÄÖ"), UpperCase::kUndecided);
}

}  // namespace
}  // namespace quillon::symbols
