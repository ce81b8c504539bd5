#include "core/run/port_retry.h"

#include <gtest/gtest.h>

namespace quillon::run {
namespace {

TEST(PortRetryTest, ConflictPhrases) {
  const struct {
    const char* output;
    bool want;
  } cases[] = {
      {"error: listen eaddrinuse: address already in use :::3000", true},
      {"oserror: [errno 98] address already in use", true},
      {"port is already in use", true},
      {"only one usage of each socket address is normally permitted", true},
      {"[errno 10048]", true},
      {"error: listen econnrefused", true},
      {"listen tcp :8080: bind: address already in use", true},
      {"traceback: nameerror", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MentionsPortConflict(c.output), c.want) << "output: " << c.output;
  }
}

TEST(PortRetryTest, KeySortsPorts) {
  EXPECT_EQ(RetryKey("ab12", {8080, 3000}), "ab12:3000,8080");
  EXPECT_EQ(RetryKey("x", {}), "x:");
}

TEST(PortRetryTest, ChoosesNamedPortAsWholeNumber) {
  EXPECT_EQ(ChooseRetryPort({"80", "8080"}, "listen :::8080 failed"), std::optional<size_t>(1));
  EXPECT_EQ(ChooseRetryPort({"3000", "5000"}, "port 5000 in use"), std::optional<size_t>(1));
  EXPECT_EQ(ChooseRetryPort({"3000", "5000"}, "address in use"), std::optional<size_t>(0));
  EXPECT_EQ(ChooseRetryPort({}, "5000"), std::nullopt);
}

}  // namespace
}  // namespace quillon::run
