#include "core/mirel/binding_code.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quillon::mirel {
namespace {

TEST(MirelBindingCode, PayloadFormat) {
  EXPECT_EQ(MasterBindingPayload("sec_1", "ai_2", "pub_3"), "mirel-master-v1:sec_1:ai_2:pub_3");
  EXPECT_EQ(MasterBindingPayload("", "ai_2", "pub_3"), "mirel-master-v1::ai_2:pub_3");
}

TEST(MirelBindingCode, FingerprintTakes32Characters) {
  const std::string pub64(64, 'a');
  EXPECT_EQ(Fingerprint(pub64), std::string(32, 'a') + "...");
  EXPECT_EQ(Fingerprint(pub64).size(), 35u);
  EXPECT_EQ(Fingerprint("short"), "short...");
  EXPECT_EQ(Fingerprint(""), "...");
  // Characters, not bytes: 33 two-byte characters give 32 of them.
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(Fingerprint(wide), wide.substr(0, 64) + "...");
}

TEST(MirelBindingCode, RedactsTheSecret) {
  EXPECT_EQ(RedactSecret("bad key sec_abcd in sec_abcd", "sec_abcd"),
            "bad key [redacted] in [redacted]");
  EXPECT_EQ(RedactSecret("a b c", "b"), "a b c");
  EXPECT_EQ(RedactSecret("nothing here", "sec_abcd"), "nothing here");
}

TEST(MirelBindingCode, ChatSessionIds) {
  EXPECT_EQ(ChatSessionIdFrom("bob", 0x0123456789abULL), "pm:bob:cs_0123456789ab");
  EXPECT_EQ(ChatSessionIdFrom("bob", 0xffff000000000001ULL), "pm:bob:cs_000000000001");
  const std::string a = NewChatSessionId("bob");
  const std::string b = NewChatSessionId("bob");
  EXPECT_TRUE(std::regex_match(a, std::regex("pm:bob:cs_[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillon::mirel
