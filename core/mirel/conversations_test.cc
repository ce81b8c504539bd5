#include "core/mirel/conversations.h"

#include <gtest/gtest.h>

namespace quillon::mirel {
namespace {

TEST(MirelConversations, BridgeIdsNeedTheUnderscore) {
  EXPECT_TRUE(IsBridgeConversation("mirel_pm_a"));
  EXPECT_TRUE(IsBridgeConversation("mirel_grp_g"));
  EXPECT_TRUE(IsBridgeConversation("mirel_"));
  EXPECT_FALSE(IsBridgeConversation("mirelpm_a"));
  EXPECT_FALSE(IsBridgeConversation("chat_1"));
  EXPECT_FALSE(IsBridgeConversation(""));
}

TEST(MirelConversations, OnlyIdsOfTheBridgesFormMayBeDeleted) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"mirel_pm_ai_1", true},
      {"mirel_pm_bob_pm:bob:cs_0123456789ab", true},
      {"mirel_session_3_bob_pm:bob:cs_0123456789ab", true},
      {"mirel_session_1_a_%2E%2E%2Fx", true},
      {"mirel_grp_g-1", true},
      {"mirel_pm_\xe5\x90\x8d", true},
      {"mirel_x", true},
      {"mirel_", false},
      {"mirel_/../../x", false},
      {"mirel_pm_a/b", false},
      {"mirel_pm_a\\b", false},
      {"mirel_pm_a..b", false},
      {"mirel_pm_a\nb", false},
      {std::string("mirel_pm_a\0b", 12), false},
      {"mirel_pm_a\x7f", false},
      {"chat_1", false},
      {"mirel_" + std::string(506, 'a'), true},
      {"mirel_" + std::string(507, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBridgeConversationId(c.id), c.ok) << c.id;
}

TEST(MirelConversations, NewestFirstIsStable) {
  const std::vector<std::string> keys = {"2026-01-01", "", "2026-03-01", "2026-01-01",
                                         "\xe5\x90\x8d"};
  EXPECT_EQ(NewestFirstOrder(keys), (std::vector<std::size_t>{4, 2, 0, 3, 1}));
  EXPECT_TRUE(NewestFirstOrder({}).empty());
}

}  // namespace
}  // namespace quillon::mirel
