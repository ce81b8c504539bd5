#include "core/mirel/panel_input.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon::mirel {
namespace {

TEST(MirelServerUrl, AcceptsHttpsAndLoopbackHttp) {
  for (const char* url :
       {"https://mirel.network", "HTTPS://mirel.network/", "https://h.example:8443/api?x=1",
        "https://[2001:db8::1]:443", "http://127.0.0.1:5000", "http://localhost",
        "http://LOCALHOST:80/x", "http://127.9.8.7", "http://[::1]:9000"}) {
    EXPECT_TRUE(CheckServerUrl(url).ok()) << url;
  }
}

TEST(MirelServerUrl, RefusesEverythingElseWithOneText) {
  for (const char* url : {"",
                          "mirel.network",
                          "http://mirel.network",
                          "http://10.0.0.5:80",
                          "ftp://127.0.0.1",
                          "file:///etc/passwd",
                          "https://",
                          "https:///path",
                          "https://user:pw@host",
                          "http://127.0.0.1@evil.example",
                          "http://127.0.0.1.evil.example",
                          "https://host:",
                          "https://host:80x",
                          "https://ho st",
                          "https://host\n",
                          "http://[::1",
                          "https://[]",
                          "http://1270.0.0.1",
                          "http://127.0.0.256",
                          "javascript:alert(1)"}) {
    const Status s = CheckServerUrl(url);
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << url;
    EXPECT_EQ(s.message(), "server must be an https URL (http only for a loopback host)") << url;
  }
}

TEST(MirelLoopbackAddress, OnlyThisMachine) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "::FFFF:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddress(a)) << a;
  }
  for (const char* a : {"", "10.0.0.2", "192.168.1.20", "::ffff:10.0.0.1", "128.0.0.1", "localhost",
                        "::2", "127.0.0", "1.127.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackAddress(a)) << a;
  }
}

TEST(MirelHistoryLimit, DefaultsDigitsAndRefusals) {
  EXPECT_EQ(*ParseHistoryLimit(std::nullopt), 50);
  EXPECT_EQ(*ParseHistoryLimit(""), 50);
  EXPECT_EQ(*ParseHistoryLimit("0"), 0);
  EXPECT_EQ(*ParseHistoryLimit("2"), 2);
  EXPECT_EQ(*ParseHistoryLimit("99999999999999999999999"), std::numeric_limits<long long>::max());
  for (const char* bad : {"-2", "+2", "1.5", "abc", " 3", "3 ", "0x10"}) {
    const Result<long long> r = ParseHistoryLimit(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), "limit must be a whole number, 0 or more");
  }
}

TEST(MirelHistoryLimit, TailStartKeepsTheLastMessages) {
  struct Case {
    std::size_t size;
    long long limit;
    std::size_t start;
  };
  for (const Case& c : {Case{5, 2, 3}, Case{5, 0, 0}, Case{5, 5, 0}, Case{5, 50, 0}, Case{0, 2, 0},
                        Case{5, std::numeric_limits<long long>::max(), 0}}) {
    EXPECT_EQ(TailStart(c.size, c.limit), c.start) << c.size << " " << c.limit;
  }
}

}  // namespace
}  // namespace quillon::mirel
