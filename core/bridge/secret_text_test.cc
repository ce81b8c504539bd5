#include "core/bridge/secret_text.h"

#include <gtest/gtest.h>

namespace quillon::bridge {
namespace {

TEST(SecretTextTest, Redacts) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* want;
  } cases[] = {
      {"login failed for token tok-12345", {"tok-12345"}, "login failed for token [redacted]"},
      {"k=SECRETSECRET and again SECRETSECRET",
       {"SECRETSECRET"},
       "k=[redacted] and again [redacted]"},
      {"abc is short", {"abc", ""}, "abc is short"},
      {"outer-inner-outer", {"inner", "outer-inner-outer"}, "[redacted]"},
      {"nothing here", {"secretvalue"}, "nothing here"},
      {"", {"secretvalue"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << c.text;
}

}  // namespace
}  // namespace quillon::bridge
