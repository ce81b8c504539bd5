#include "core/base/request_origin.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(RequestOriginTest, HostOfHeader) {
  const struct {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:12345", "localhost"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:12345", "::1"},
      {"[::1]", "::1"},
      {"evil.example", "evil.example"},
      {"", std::nullopt},
      {"host:", std::nullopt},
      {"host:12a", std::nullopt},
      {"host:123456", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[localhost]", std::nullopt},
      {"a b", std::nullopt},
      {"localhost\r\nX: y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOfHeader(c.header), c.want) << c.header;
}

TEST(RequestOriginTest, HostAllowed) {
  const struct {
    const char* host;
    const char* listen;
    bool want;
  } cases[] = {
      {"localhost:12345", "127.0.0.1", true},
      {"127.0.0.1:12345", "127.0.0.1", true},
      {"127.0.0.2:12345", "127.0.0.1", false},
      {"[::1]:12345", "::1", true},
      {"[::1]:12345", "[::1]", true},
      {"[0:0::1]", "::1", true},
      {"192.168.1.5:12345", "192.168.1.5", true},
      {"192.168.1.6", "192.168.1.5", false},
      {"192.168.1.6", "0.0.0.0", true},
      {"[fe80::1]", "::", true},
      {"127.0.0.1", "localhost", true},
      {"10.0.0.1", "localhost", false},
      {"rebind.attacker.example:12345", "127.0.0.1", false},
      {"rebind.attacker.example", "0.0.0.0", false},
      {"localhost.", "127.0.0.1", false},
      {"sub.localhost", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "some-name", true},
      {"8.8.8.8", "some-name", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.listen), c.want) << c.host << " on " << c.listen;
  }
}

TEST(RequestOriginTest, OriginAllowed) {
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:12345", "http", "127.0.0.1:12345"));
  EXPECT_TRUE(OriginAllowed("HTTP://LocalHost:12345", "http", "localhost:12345"));
  EXPECT_FALSE(OriginAllowed("http://evil.example", "http", "127.0.0.1:12345"));
  EXPECT_FALSE(OriginAllowed("https://127.0.0.1:12345", "http", "127.0.0.1:12345"));
  EXPECT_FALSE(OriginAllowed("http://127.0.0.1:1234", "http", "127.0.0.1:12345"));
  EXPECT_FALSE(OriginAllowed("null", "http", "127.0.0.1:12345"));
  EXPECT_FALSE(OriginAllowed("", "http", "127.0.0.1:12345"));
}

TEST(RequestOriginTest, FetchSiteAllowed) {
  for (const char* site : {"same-origin", "none", "", "unknown"}) {
    EXPECT_TRUE(FetchSiteAllowed(site)) << site;
  }
  // A page on another port of localhost is "same-site" to the browser.
  for (const char* site : {"cross-site", "Cross-Site", " cross-site ", "same-site", "Same-Site"}) {
    EXPECT_FALSE(FetchSiteAllowed(site)) << site;
  }
}

TEST(RequestOriginTest, RefererAllowed) {
  const struct {
    const char* referer;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:12345/", true},
      {"http://127.0.0.1:12345", true},
      {"HTTP://127.0.0.1:12345/index.html?tab=git#top", true},
      {"http://127.0.0.1:12345?x", true},
      {"http://127.0.0.1:12345#x", true},
      {"http://evil.example/", false},
      {"http://127.0.0.1:1234/", false},
      {"https://127.0.0.1:12345/", false},
      {"http://127.0.0.1:12345.evil.example/", false},
      {"http://127.0.0.1:12345@evil.example/", false},
      {"http://user@127.0.0.1:12345/", false},
      {"127.0.0.1:12345/", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefererAllowed(c.referer, "http", "127.0.0.1:12345"), c.want) << c.referer;
  }
  EXPECT_TRUE(RefererAllowed("http://[::1]:8/p", "http", "[::1]:8"));
}

}  // namespace
}  // namespace quillon
