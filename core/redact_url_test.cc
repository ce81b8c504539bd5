#include "core/redact_url.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(RedactUrlTest, Cases) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"no url here", "no url here"},
      {"https://github.com/a/b.git", "https://github.com/a/b.git"},
      {"fatal: unable to access 'https://u:ghp_secret@github.com/a/b.git/': 401",
       "fatal: unable to access 'https://***@github.com/a/b.git/': 401"},
      {"To http://tok@127.0.0.1:8080/r.git\n", "To http://***@127.0.0.1:8080/r.git\n"},
      {"https://a:b@h1/x and ssh://git:pw@h2:22/y", "https://***@h1/x and ssh://***@h2:22/y"},
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"https://host/path@not-user", "https://host/path@not-user"},
      {"://u:p@host", "://u:p@host"},
      {"x://", "x://"},
      {"https://u:p@host", "https://***@host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactUrlUserInfo(c.input), c.want) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace quillon
