#include "core/bridge/inbound_rules.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/bridge/fallback_send.h"

namespace quillon::bridge {
namespace {

struct MentionCase {
  const char* label;
  std::vector<std::string> entries;
  const char* content;
  bool mentioned;
};

TEST(MentionsAgentTest, WholeNameOrAllOnly) {
  const MentionCase cases[] = {
      {"entry is the name", {"Quillon"}, "hi", true},
      {"entry in other case", {"quillon"}, "hi", true},
      {"entry all", {"bob", "all"}, "hi", true},
      {"entry is a prefix", {"Quil"}, "hi", false},
      {"entry is the account id", {"ai_123"}, "hi", false},
      {"at name", {}, "hey @Quillon can you", true},
      {"at name lower case", {}, "@quillon?", true},
      {"at name then comma", {}, "@Quillon, look", true},
      {"at name at the end", {}, "ping @Quillon", true},
      {"at all", {}, "@all meeting", true},
      {"at All", {}, "@All meeting", true},
      {"longer word", {}, "@Quillonbot do it", false},
      {"prefix q", {}, "@q do it", false},
      {"prefix Qui", {}, "@Qui do it", false},
      {"Quillbot", {}, "@Quillbot, hi", false},
      {"Quilt", {}, "@Quilt", false},
      {"allen", {}, "@allen hi", false},
      {"bob only", {}, "@bob hi", false},
      {"name without at", {}, "Quillon hi", false},
      {"name glued to CJK", {}, "@Quillon\xe4\xbd\xa0\xe5\xa5\xbd", false},
      {"second at matches", {}, "@bob @Quillon", true},
      {"at at name", {}, "@@Quillon", true},
      {"name then dash", {}, "@Quillon-2", false},
  };
  for (const MentionCase& c : cases) {
    EXPECT_EQ(MentionsAgent("Quillon", c.entries, c.content), c.mentioned) << c.label;
  }
}

TEST(MentionsAgentTest, EmptyNameMatchesOnlyAll) {
  EXPECT_FALSE(MentionsAgent("", {""}, "@ hi"));
  EXPECT_TRUE(MentionsAgent("", {}, "@all"));
}

struct RateCase {
  const char* label;
  double now;
  std::optional<double> last;
  std::vector<double> times;
  bool mentioned;
  GroupRateVerdict verdict;
  std::size_t window_size;
};

TEST(DecideGroupRateTest, CooldownWindowAndCaps) {
  std::vector<double> twelve(12);
  std::iota(twelve.begin(), twelve.end(), 1000);
  std::vector<double> twenty(20);
  std::iota(twenty.begin(), twenty.end(), 1000);
  const RateCase cases[] = {
      {"first owner message", 5000, std::nullopt, {}, false, GroupRateVerdict::kAccept, 0},
      // Steady time starts near 0 (at the machine's start): no reply yet is
      // no cooldown, however early.
      {"first owner message, 3 s after a start",
       3,
       std::nullopt,
       {},
       false,
       GroupRateVerdict::kAccept,
       0},
      {"owner 5 s after", 1005, 1000, {1000}, false, GroupRateVerdict::kCooldown, 0},
      {"owner exactly 10 s after", 1010, 1000, {1000}, false, GroupRateVerdict::kAccept, 1},
      {"mention has no cooldown", 1001, 1000, {1000}, true, GroupRateVerdict::kAccept, 1},
      {"20 mentions fill the cap", 1100, 1019, twenty, true, GroupRateVerdict::kCapped, 20},
      {"owner after 12 mentions", 1040, 1011, twelve, false, GroupRateVerdict::kCapped, 12},
      {"exactly 300 s old has left", 1300, 1019, twenty, true, GroupRateVerdict::kAccept, 19},
      {"all old", 2000, 1019, twenty, false, GroupRateVerdict::kAccept, 0},
  };
  for (const RateCase& c : cases) {
    const GroupRateDecision d =
        DecideGroupRate(c.now, c.last, c.times, c.mentioned, GroupRateLimits{});
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    if (d.verdict != GroupRateVerdict::kCooldown) {
      EXPECT_EQ(d.window.size(), c.window_size) << c.label;
    }
  }
  const GroupRateDecision capped = DecideGroupRate(1040, 1011, twelve, false, GroupRateLimits{});
  EXPECT_EQ(capped.cap, 10u);
  const GroupRateDecision cool = DecideGroupRate(1004.6, 1000, {1000}, false, GroupRateLimits{});
  EXPECT_NEAR(cool.since_last, 4.6, 1e-9);
}

TEST(JsonAsciiStringTest, EscapesLikePythonJsonDumps) {
  EXPECT_EQ(JsonAsciiString("plain"), "\"plain\"");
  EXPECT_EQ(JsonAsciiString("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\"");
  EXPECT_EQ(JsonAsciiString("\xe4\xbd\xa0\xe5\xa5\xbd"), "\"\\u4f60\\u597d\"");
  EXPECT_EQ(JsonAsciiString("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(JsonAsciiString("\xff"
                            "a"),
            "\"\\ufffda\"");
  EXPECT_EQ(FallbackMessageBody("ai_f1", "h\xc3\xa9", "msg_1_abc"),
            "{\"to_id\": \"ai_f1\", \"content\": \"h\\u00e9\", \"msg_id\": \"msg_1_abc\"}");
}

class RecordingClient : public net::HttpClient {
 public:
  Result<net::HttpResponse> Send(const net::HttpRequest& request) override {
    seen.push_back(request);
    if (!fail.ok()) return fail;
    net::HttpResponse r;
    r.status = status;
    return r;
  }
  std::vector<net::HttpRequest> seen;
  long status = 200;
  Status fail = Status::OK();
};

TEST(PostFallbackMessageTest, OnePostWithTheBody) {
  RecordingClient client;
  ASSERT_TRUE(PostFallbackMessage(client, "http://127.0.0.1:9/", "{}").ok());
  ASSERT_EQ(client.seen.size(), 1u);
  const net::HttpRequest& r = client.seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:9//api/v1/chat/messages");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Content-Type");
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.timeout_seconds, 10);
  EXPECT_EQ(r.max_redirects, 0);
}

TEST(PostFallbackMessageTest, FailuresAreValues) {
  RecordingClient client;
  client.status = 503;
  Status s = PostFallbackMessage(client, "https://n", "{}");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "HTTP status 503");
  client.status = 204;
  EXPECT_TRUE(PostFallbackMessage(client, "https://n", "{}").ok());
  client.fail = Status::Timeout("timed out");
  s = PostFallbackMessage(client, "https://n", "{}");
  EXPECT_EQ(s.code(), StatusCode::kTimeout);
}

// A stopped bridge ends a post still under way: the request asks the
// caller's predicate (and the exit deadline) while it waits.
TEST(PostFallbackMessageTest, TheCallersCancelEndsThePost) {
  RecordingClient client;
  bool stopped = false;
  ASSERT_TRUE(PostFallbackMessage(client, "https://n", "{}", 10, [&] { return stopped; }).ok());
  ASSERT_TRUE(client.seen[0].cancelled);
  EXPECT_FALSE(client.seen[0].cancelled());
  stopped = true;
  EXPECT_TRUE(client.seen[0].cancelled());
  // Without one, only the exit deadline counts.
  ASSERT_TRUE(PostFallbackMessage(client, "https://n", "{}").ok());
  EXPECT_FALSE(client.seen[1].cancelled());
}

}  // namespace
}  // namespace quillon::bridge
