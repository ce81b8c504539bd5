#include "core/console/log_redact.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::console {
namespace {

TEST(RedactLogLine, MasksSecretsAndLeavesTheRest) {
  const std::string tok36 = "ghp_" + std::string(36, 'A');
  const std::string pat = "github_pat_11ABC_" + std::string(60, 'z');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"fatal: unable to access 'https://user:s3cret@github.com/o/r.git/'",
       "fatal: unable to access 'https://***@github.com/o/r.git/'"},
      {"remote: https://x-access-token:" + tok36 + "@github.com/o/r",
       "remote: https://***@github.com/o/r"},
      {"token=" + tok36 + " done", "token=ghp_*** done"},
      {"pat " + pat + ".", "pat github_pat_***."},
      {"gho_" + std::string(20, '9'), "gho_***"},
      // Too short to be a token, and URLs without user information.
      {"ghp_short and https://github.com/o/r@v1", "ghp_short and https://github.com/o/r@v1"},
      {"mail me at a@b.c or see http://host:8080/x", "mail me at a@b.c or see http://host:8080/x"},
      // Two URLs, an '@' in the password, and non-ASCII text kept.
      {"é https://a:b@c@h1/ and ssh://git@h2:22 ü", "é https://***@h1/ and ssh://***@h2:22 ü"},
      {"://@x", "://@x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactLogLine(c.in), c.want) << c.in;
}

TEST(RedactLogLine, IsIdempotent) {
  const std::string once = RedactLogLine("https://u:p@h/ ghp_" + std::string(40, 'q'));
  EXPECT_EQ(RedactLogLine(once), once);
}

}  // namespace
}  // namespace quillon::console
