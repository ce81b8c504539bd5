#include "core/base/strings.h"

#include <gtest/gtest.h>

namespace quillon::text {
namespace {

TEST(Strings, SplitLines) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},           {"a", {"a"}},         {"a\n", {"a"}}, {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}}, {"a\rb\n", {"a\rb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.in), c.want) << c.in;
}

TEST(Strings, Base64Encode) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("\xff\x00\xfe", 3)), "/wD+");
}

TEST(Strings, SplitOnKeepsEmptyFields) {
  EXPECT_EQ(SplitOn("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(SplitOn("", ','), (std::vector<std::string_view>{""}));
}

TEST(Strings, ParseInt) {
  struct Case {
    std::string_view in;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(Strings, StripAndDigits) {
  EXPECT_EQ(StripPythonSpace(" \t\x1f a b \r\n"), "a b");
  EXPECT_EQ(RStripPythonSpace(" a "), " a");
  EXPECT_EQ(LStripPythonSpace(" a "), "a ");
  EXPECT_TRUE(AllAsciiDigits("0123"));
  EXPECT_FALSE(AllAsciiDigits(""));
  EXPECT_FALSE(AllAsciiDigits("1a"));
}

TEST(StringsTest, ParseIntBlanksAround) {
  const struct {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {" 8080 ", 8080},
      {"+80", 80},
      {"-5", -5},
      {"\t42\n", 42},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"80.5", std::nullopt},
      {"+-5", std::nullopt},
      {"8 0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntBlanksAround(c.text), c.want) << c.text;
}

TEST(StringsTest, Utf8PrefixBytesCutsAtACharacter) {
  const struct {
    std::string_view text;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\x84"
       "b",
       2, "a"},  // never half of "\xC3\x84"
      {"a\xC3\x84"
       "b",
       3, "a\xC3\x84"},
      {"\xE4\xB8\xADx", 2, ""},
      {"\x80\x80\x80", 2, ""},  // no character starts before the cut
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8PrefixBytes(c.text, c.max), c.want) << c.text;
}

TEST(StringsTest, AsciiLowerAndStripCSpace) {
  EXPECT_EQ(AsciiLower("LocalHost:80\xC3\x84"), "localhost:80\xC3\x84");
  EXPECT_EQ(StripCSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(StripCSpace("\x1c a"), "\x1c a");  // Python's extra blanks are not C's
}

}  // namespace
}  // namespace quillon::text
