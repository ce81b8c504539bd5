#include "core/git/url_credentials.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

TEST(UrlCredentialsTest, StripUserInfo) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://TOKEN@github.com/o/r.git", "https://github.com/o/r.git"},
      {"http://user:tok@host:8080/r.git", "http://host:8080/r.git"},
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"HTTPS://TOKEN@github.com/o/r.git", "HTTPS://TOKEN@github.com/o/r.git"},
      {"https://github.com/o/r@v1.git", "https://github.com/o/r@v1.git"},
      {"https://@github.com/o/r.git", "https://@github.com/o/r.git"},
      {"https://A@B@github.com/r", "https://B@github.com/r"},
      {"https://T@host/r\n", "https://host/r"},
      {"https://T@host/r\n\n", "https://T@host/r\n\n"},
      {"https://T@host\n/r", "https://T@host\n/r"},
      {"https://T@", "https://T@"},
      {"https://T\n@host", "https://host"},
      {"", ""},
      {"/local/path@x", "/local/path@x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripUrlUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, HttpsOnlyMatch) {
  const auto m = MatchHttpsUserInfo("https://user:tok@host/p");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scheme, "https://");
  EXPECT_EQ(m->userinfo, "user:tok");
  EXPECT_EQ(m->rest, "host/p");
  EXPECT_FALSE(MatchHttpsUserInfo("http://user:tok@host/p"));
  EXPECT_TRUE(MatchHttpUserInfo("http://user:tok@host/p"));
}

TEST(UrlCredentialsTest, InjectToken) {
  struct Case {
    const char* url;
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"https://OLD@host/r", "NEW", "https://NEW@host/r"},
      {"https://host/r", "NEW", "https://NEW@host/r"},
      {"http://OLD@host/r", "NEW", "http://host/r"},
      {"git@host:r", "NEW", "git@host:r"},
      {"https://host/https://x", "T", "https://T@host/https://T@x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InjectUrlToken(c.url, c.token), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, CarriesUserInfo) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://tok@host/r", true},
      {"http://u:p@host/r", true},
      {"git@github.com:o/r.git", true},
      {"ssh://git@host/r", true},
      {"https://host/r@v1", false},
      {"https://host/r", false},
      {"/srv/repos/r.git", false},
      {"file:///srv/a@b/r.git", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlCarriesUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, HttpsUserInfoAsToken) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://tok@host/r", "tok"}, {"https://user:tok@host/r", "user:tok"},
      {"http://tok@host/r", ""},     {"https://host/a@b", ""},
      {"https://@host/r", ""},       {"https://tok@", "tok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpsUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, MaskInText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://tok@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"fatal: unable to access 'http://u:p@127.0.0.1:9/r.git/': 401",
       "fatal: unable to access 'http://***@127.0.0.1:9/r.git/': 401"},
      {"a https://x@h/1 and ssh://git@h/2", "a https://***@h/1 and ssh://***@h/2"},
      {"https://a@b@host/r", "https://***@host/r"},
      {"https://host/path@v1", "https://host/path@v1"},
      {"https://host mail me@x.org", "https://host mail me@x.org"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"https://@host/r", "https://@host/r"},
      {"https://t@", "https://***@"},
      {"x://a@b://c@d/e", "x://***@b://***@d/e"},
      {"://", "://"},
      {"", ""},
      {"no url here", "no url here"},
      {"To http://tok@127.0.0.1:8080/r.git\n", "To http://***@127.0.0.1:8080/r.git\n"},
      {"https://a:b@h1/x and ssh://git:pw@h2:22/y", "https://***@h1/x and ssh://***@h2:22/y"},
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"https://u:p@host", "https://***@host"},
      {"x://", "x://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskUrlCredentials(c.text), c.want) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace quillon::git
