#include "core/bridge/secret_text.h"

#include <gtest/gtest.h>

namespace quillon::bridge {
namespace {

TEST(SecretTextTest, Redacts) {
  const std::string token = "tok_d7e1f6b6c0ffee42";
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"whole",
       "login failed for token tok-12345",
       {"tok-12345"},
       "login failed for token [redacted]"},
      {"twice",
       "k=SECRETSECRET and again SECRETSECRET",
       {"SECRETSECRET"},
       "k=[redacted] and again [redacted]"},
      {"too short to matter", "abc is short", {"abc", ""}, "abc is short"},
      {"short secret only whole", "key abcdef and abcde", {"abcdef"}, "key [redacted] and abcde"},
      {"one inside another", "outer-inner-outer", {"inner", "outer-inner-outer"}, "[redacted]"},
      {"not there", "nothing here", {"secretvalue"}, "nothing here"},
      {"empty text", "", {"secretvalue"}, ""},
      {"a prefix of the token",
       "SDK error: bearer=tok_d7e1f6b6 refused",
       {token},
       "SDK error: bearer=[redacted] refused"},
      {"a piece from the middle", "sig d7e1f6b6c0 bad", {token}, "sig [redacted] bad"},
      {"a suffix at the end", "...c0ffee42", {token}, "...[redacted]"},
      {"seven characters are not enough", "tok_d7e and 1f6b6c0", {token}, "tok_d7e and 1f6b6c0"},
      {"two pieces of two secrets touching",
       "xx12345678abcdefghyy",
       {"0012345678", "abcdefgh99"},
       "xx[redacted]yy"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << c.label;
}

}  // namespace
}  // namespace quillon::bridge
