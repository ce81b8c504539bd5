#include "core/console/config_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::console {
namespace {

TEST(ConfigBudget, NamesAreShownShortAndWholeCharacters) {
  EXPECT_EQ(ShownMemberName("theme"), "theme");
  EXPECT_EQ(ShownMemberName(std::string(40, 'n')), std::string(40, 'n'));
  EXPECT_EQ(ShownMemberName(std::string(9000, 'n')), std::string(40, 'n') + "...");
  // "é" is two bytes: the 40th byte would be the first half of one.
  const std::string accents = std::string(39, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(ShownMemberName(accents), std::string(39, 'a') + "...");
}

TEST(ConfigBudget, MemberAndWholeLimits) {
  EXPECT_TRUE(CheckMemberBytes("note", 8192, 8192).ok());
  const Status member = CheckMemberBytes("note", 8193, 8192);
  EXPECT_EQ(member.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(member.message(), "note is too large: at most 8192 bytes as JSON");
  EXPECT_TRUE(CheckConfigBytes(65536, 65536).ok());
  const Status whole = CheckConfigBytes(65537, 65536);
  EXPECT_EQ(whole.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(whole.message(), "The configuration would be 65537 bytes, over its limit of 65536");
}

}  // namespace
}  // namespace quillon::console
