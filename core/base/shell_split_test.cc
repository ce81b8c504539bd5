#include "core/base/shell_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

using Words = std::vector<std::string>;

std::string Show(const Words& words) {
  std::string s = "[";
  for (const auto& w : words) s += "<" + w + ">";
  return s + "]";
}

TEST(ShellSplitTest, Splits) {
  struct Case {
    const char* input;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"status --porcelain -b", {"status", "--porcelain", "-b"}},
      {"  a\t b\n c  ", {"a", "b", "c"}},
      {"add -- 'my file.txt'", {"add", "--", "my file.txt"}},
      {"log --format=\"%H|%an\"", {"log", "--format=%H|%an"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"''", {""}},
      {"x '' y", {"x", "", "y"}},
      {"\"\"", {""}},
      {"'it'\"'\"'s'", {"it's"}},
      {"a\\ b", {"a b"}},
      {"\\$HOME", {"$HOME"}},
      {"$HOME *.c ~ `id`", {"$HOME", "*.c", "~", "`id`"}},
      {"# not a comment", {"#", "not", "a", "comment"}},
      {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
      {"'a\\b'", {"a\\b"}},
      {"a\\\nb", {"ab"}},
      {"'\xE4\xB8\xAD \xE6\x96\x87'", {"\xE4\xB8\xAD \xE6\x96\x87"}},
  };
  for (const Case& c : cases) {
    Words got;
    Status s = SplitShellWords(c.input, &got);
    EXPECT_TRUE(s.ok()) << "input: " << c.input << " error: " << s.message();
    EXPECT_EQ(got, c.want) << "input: " << c.input << " got " << Show(got);
  }
}

TEST(ShellSplitTest, Errors) {
  const char* cases[] = {"'open", "\"open", "a \"b", "trailing\\", "ok 'x"};
  for (const char* input : cases) {
    Words got;
    EXPECT_FALSE(SplitShellWords(input, &got).ok()) << "input: " << input;
  }
}

TEST(ShellSplitTest, QuoteRoundTrips) {
  const char* cases[] = {"",      "plain", "a b",          "it's", "--upload-pack=x",
                         "$(id)", "a\"b",  "line1\nline2", "\\",   "\xE4\xB8\xAD"};
  for (const char* word : cases) {
    Words got;
    ASSERT_TRUE(SplitShellWords(ShellQuote(word), &got).ok()) << "word: " << word;
    EXPECT_EQ(got, Words{word}) << "word: " << word << " quoted: " << ShellQuote(word);
  }
}

}  // namespace
}  // namespace quillon
