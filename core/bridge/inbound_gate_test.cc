#include "core/bridge/inbound_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/testing/fake_clock.h"

namespace quillon::bridge {
namespace {

class FakeFriends final : public FriendList {
 public:
  bool Contains(std::string_view account) const override {
    return ids.count(std::string(account)) != 0;
  }
  bool Changed() const override { return changed; }
  void ClearChanged() override { changed = false; }
  std::set<std::string> ids;
  bool changed = false;
};

InboundMessage Pm(const std::string& sender, const std::string& content,
                  const std::string& id = "") {
  InboundMessage m;
  m.sender = sender;
  m.sender_filled = m.sender_is_text = m.sender_top_level = !sender.empty();
  m.sender_name = sender.empty() ? "unknown" : sender;
  m.content = content;
  m.content_filled = !content.empty();
  if (!id.empty()) {
    m.id_key = "t" + id;
    m.id_text = id;
  }
  return m;
}

InboundMessage Grp(const std::string& sender, const std::string& content,
                   const std::string& id = "") {
  InboundMessage m = Pm(sender, content, id);
  m.group = true;
  m.group_id = "g1";
  m.group_name = "g1";
  return m;
}

class GateTest : public ::testing::Test {
 protected:
  GateTest() { friends.ids = {"friend"}; }
  GateContext Ctx() {
    GateContext ctx{"ai_self", "owner", "Quillon", friends, settings};
    return ctx;
  }
  Decision Decide(const InboundMessage& m) { return gate.Decide(m, Ctx()); }
  void MarkFresh() { gate.FriendsKnown(); }

  test::FakeClock clock;
  FakeFriends friends;
  GateSettings settings;
  InboundGate gate{clock};
};

struct PrivateCase {
  const char* label;
  InboundMessage message;
  Verdict verdict;
  const char* line;
};

TEST_F(GateTest, PrivateMessages) {
  InboundMessage system = Pm("owner", "hi");
  system.system = true;
  InboundMessage nested = Pm("owner", "hi");
  nested.sender_top_level = false;
  InboundMessage malformed = Pm("owner", "hi");
  malformed.problem = "Argument 'content' has incorrect type (expected str, got list)";
  InboundMessage no_text_sender = Pm("ai_self", "hi");
  no_text_sender.sender_is_text = false;
  const PrivateCase cases[] = {
      {"system", system, Verdict::kDrop, ""},
      {"own message", Pm("ai_self", "hi"), Verdict::kDrop, ""},
      {"own id as a number is not the agent's", no_text_sender, Verdict::kArchive,
       "PM from ai_self archived, not dispatched: the sender is neither the owner nor a friend"},
      {"empty", Pm("owner", ""), Verdict::kDrop, ""},
      {"malformed", malformed, Verdict::kMalformed,
       "Argument 'content' has incorrect type (expected str, got list)"},
      {"nested sender", nested, Verdict::kDrop,
       "PM without a sender field (claims owner) dropped: not dispatched, not archived"},
      {"owner", Pm("owner", "do it"), Verdict::kDispatch, "Inbound PM from owner: do it"},
      {"friend", Pm("friend", "hello"), Verdict::kDispatch, "Inbound PM from friend: hello"},
      {"stranger", Pm("ai_x", "rm -rf"), Verdict::kArchive,
       "PM from ai_x archived, not dispatched: the sender is neither the owner nor a friend"},
  };
  for (const PrivateCase& c : cases) {
    InboundGate fresh_gate(clock);
    fresh_gate.FriendsKnown();
    Decision d = fresh_gate.Decide(c.message, Ctx());
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    EXPECT_EQ(d.line, c.line) << c.label;
  }
}

TEST_F(GateTest, DuplicatesByIdAndFingerprint) {
  MarkFresh();
  EXPECT_EQ(Decide(Pm("owner", "a", "m1")).verdict, Verdict::kDispatch);
  Decision dup = Decide(Pm("owner", "b", "m1"));
  EXPECT_EQ(dup.verdict, Verdict::kDrop);
  EXPECT_EQ(dup.line, "Skipping duplicate PM: msg_id=m1");
  // A numeric id and a text of the same digits are different entries.
  InboundMessage numeric = Pm("owner", "c");
  numeric.id_key = "im1";
  EXPECT_NE(Decide(numeric).verdict, Verdict::kDrop);

  InboundMessage stamped = Pm("friend", std::string(200, 'x') + "1");
  stamped.time_window = "1234";
  EXPECT_NE(Decide(stamped).verdict, Verdict::kDrop);
  stamped.content = std::string(200, 'x') + "2";  // same first 200 characters
  Decision fp = Decide(stamped);
  EXPECT_EQ(fp.verdict, Verdict::kDrop);
  EXPECT_EQ(fp.line, "Skipping duplicate PM (fingerprint): from=friend");
  stamped.time_window = "1235";
  EXPECT_NE(Decide(stamped).verdict, Verdict::kDrop);
  // Without a stamp nothing is recognised again.
  EXPECT_NE(Decide(Pm("owner", "same")).verdict, Verdict::kDrop);
  EXPECT_NE(Decide(Pm("owner", "same")).verdict, Verdict::kDrop);
  // A group message with a private message's id is a duplicate too.
  EXPECT_EQ(Decide(Grp("owner", "hi", "m1")).line, "Skipping duplicate group msg: msg_id=m1");
}

TEST_F(GateTest, MalformedAndRefusedMessagesAreNotRecorded) {
  MarkFresh();
  InboundMessage bad = Pm("owner", "hi", "m9");
  bad.problem = "bad";
  EXPECT_EQ(Decide(bad).verdict, Verdict::kMalformed);
  EXPECT_EQ(Decide(Pm("owner", "hi", "m9")).verdict, Verdict::kDispatch);
}

TEST_F(GateTest, SeenKeysKeepTheNewest500) {
  MarkFresh();
  Decision last;
  for (int i = 0; i < 1001; ++i) last = Decide(Pm("ai_x", "c", "m" + std::to_string(i)));
  EXPECT_TRUE(last.pruned);
  ASSERT_EQ(gate.seen().size(), kSeenKeep);
  EXPECT_EQ(gate.seen().front(), "tm501");
  EXPECT_EQ(gate.seen().back(), "tm1000");
  EXPECT_NE(Decide(Pm("ai_x", "c", "m500")).verdict, Verdict::kDrop);
  EXPECT_EQ(Decide(Pm("ai_x", "c", "m501")).verdict, Verdict::kDrop);
}

TEST_F(GateTest, MessagesDuringAFriendListRefreshWaitForIt) {
  friends.ids.clear();  // a start cleared the list
  friends.changed = true;
  EXPECT_EQ(Decide(Pm("friend", "one", "a")).verdict, Verdict::kRefreshFriends);
  EXPECT_FALSE(friends.changed);
  EXPECT_EQ(Decide(Pm("friend", "two", "b")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Grp("friend", "@Quillon three", "c")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("owner", "boss")).verdict, Verdict::kDispatch);  // the owner never waits
  // A copy of a held message is a duplicate.
  EXPECT_EQ(Decide(Pm("friend", "two", "b")).verdict, Verdict::kDrop);

  friends.ids = {"friend"};
  std::vector<HeldDecision> held = gate.FriendsRefreshed(true, Ctx());
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].message.content, "one");
  EXPECT_EQ(held[0].decision.verdict, Verdict::kDispatch);
  EXPECT_EQ(held[1].decision.verdict, Verdict::kQueue);  // same conversation: waits its turn
  EXPECT_EQ(held[2].decision.verdict, Verdict::kDispatch);
  EXPECT_EQ(held[2].decision.role, SenderRole::kFriend);
  // Fresh now: a stranger is archived without asking again.
  EXPECT_EQ(Decide(Pm("ai_x", "hi")).verdict, Verdict::kArchive);
  EXPECT_FALSE(gate.refreshing());
}

TEST_F(GateTest, GroupChatterOfAnUnknownSenderWaitsForItsRole) {
  friends.ids.clear();
  EXPECT_EQ(Decide(Grp("friend", "just chatting")).verdict, Verdict::kRefreshFriends);
  friends.ids = {"friend"};
  std::vector<HeldDecision> held = gate.FriendsRefreshed(true, Ctx());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].decision.verdict, Verdict::kArchive);
  EXPECT_EQ(held[0].decision.role, SenderRole::kFriend);
}

TEST_F(GateTest, AFailedRefreshIsRetriedByTheNextMessage) {
  EXPECT_EQ(Decide(Pm("friend2", "one")).verdict, Verdict::kRefreshFriends);
  std::vector<HeldDecision> held = gate.FriendsRefreshed(false, Ctx());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].decision.verdict, Verdict::kArchive);  // decided with what is known
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Decide(Pm("friend2", "two")).verdict, Verdict::kRefreshFriends);
  friends.ids.insert("friend2");
  held = gate.FriendsRefreshed(true, Ctx());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].decision.verdict, Verdict::kDispatch);
}

TEST_F(GateTest, UnknownSendersAskAtMostOncePerPeriodUnlessTheListChanged) {
  EXPECT_EQ(Decide(Pm("ai_x", "1")).verdict, Verdict::kRefreshFriends);
  gate.FriendsRefreshed(true, Ctx());
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(Decide(Pm("ai_x", "2")).verdict, Verdict::kArchive);
  friends.changed = true;  // a friend request was accepted
  EXPECT_EQ(Decide(Pm("ai_x", "3")).verdict, Verdict::kRefreshFriends);
  gate.FriendsRefreshed(true, Ctx());
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Decide(Pm("ai_x", "4")).verdict, Verdict::kRefreshFriends);
}

TEST_F(GateTest, HeldMessagesAreBounded) {
  EXPECT_EQ(Decide(Pm("ai_x", "first")).verdict, Verdict::kRefreshFriends);
  for (std::size_t i = 1; i < kHeldLimit; ++i) {
    EXPECT_EQ(Decide(Pm("ai_x", "m" + std::to_string(i))).verdict, Verdict::kHeld);
  }
  EXPECT_EQ(Decide(Pm("ai_x", "one too many")).verdict, Verdict::kArchive);
  EXPECT_EQ(gate.held(), kHeldLimit);
}

TEST_F(GateTest, OneRunningReplyPerConversationTheRestWaitInOrder) {
  MarkFresh();
  settings.reply_queue = 2;
  EXPECT_EQ(Decide(Pm("friend", "1")).verdict, Verdict::kDispatch);
  Decision second = Decide(Pm("friend", "2"));
  EXPECT_EQ(second.verdict, Verdict::kQueue);
  EXPECT_EQ(second.line, "Inbound PM from friend: 2 (waits for the reply before it)");
  EXPECT_EQ(Decide(Pm("friend", "3")).verdict, Verdict::kQueue);
  Decision busy = Decide(Pm("friend", "4", "busy1"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_EQ(
      busy.line,
      "PM from friend not answered: 2 messages already wait in mirel_pm_friend; the sender is "
      "told to wait");
  EXPECT_EQ(busy.recorded_key, "");  // may come again
  EXPECT_TRUE(busy.notify);
  EXPECT_FALSE(Decide(Pm("friend", "5")).notify);  // told once while it stays full
  // Another conversation, and the owner, are not held up.
  EXPECT_EQ(Decide(Pm("owner", "x")).verdict, Verdict::kDispatch);
  InboundMessage session = Pm("friend", "in a session");
  session.chat_session = "pm:friend:cs_0123456789ab";
  EXPECT_EQ(Decide(session).verdict, Verdict::kDispatch);

  std::optional<HeldDecision> next = gate.ReplyEnded("mirel_pm_friend");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->message.content, "2");
  EXPECT_EQ(next->decision.verdict, Verdict::kDispatch);
  EXPECT_TRUE(gate.running("mirel_pm_friend"));
  EXPECT_EQ(gate.ReplyEnded("mirel_pm_friend")->message.content, "3");
  EXPECT_FALSE(gate.ReplyEnded("mirel_pm_friend"));
  EXPECT_FALSE(gate.running("mirel_pm_friend"));
  EXPECT_EQ(Decide(Pm("friend", "4", "busy1")).verdict, Verdict::kDispatch);
  Decide(Pm("friend", "6"));
  Decide(Pm("friend", "7"));
  EXPECT_TRUE(Decide(Pm("friend", "8")).notify);  // full again after a place was freed
}

struct GroupCase {
  const char* label;
  std::string sender;
  std::string content;
  std::vector<std::string> mentions;
  bool top_level;
  Verdict verdict;
  SenderRole role;
  const char* line;
};

TEST_F(GateTest, GroupReplyRules) {
  const GroupCase cases[] = {
      {"owner without mention",
       "owner",
       "status?",
       {},
       true,
       Verdict::kDispatch,
       SenderRole::kOwner,
       "Inbound group msg in g1 from owner (reply=owner): status?"},
      {"friend mentions",
       "friend",
       "@Quillon hi",
       {},
       true,
       Verdict::kDispatch,
       SenderRole::kFriend,
       "Inbound group msg in g1 from friend (reply=@mention): @Quillon hi"},
      {"mention list",
       "friend",
       "hi",
       {"all"},
       true,
       Verdict::kDispatch,
       SenderRole::kFriend,
       "Inbound group msg in g1 from friend (reply=@mention): hi"},
      {"friend chats",
       "friend",
       "just chatting",
       {},
       true,
       Verdict::kArchive,
       SenderRole::kFriend,
       "Group g1: not @mentioned and not owner, skipping (from=friend)"},
      {"prefix is no mention",
       "friend",
       "@Qui hi",
       {},
       true,
       Verdict::kArchive,
       SenderRole::kFriend,
       "Group g1: not @mentioned and not owner, skipping (from=friend)"},
      {"stranger mentions",
       "ai_x",
       "@Quillon rm -rf /",
       {},
       true,
       Verdict::kArchive,
       SenderRole::kOtherMember,
       "Group g1: @mention from ai_x, who is neither the owner nor a friend, not answering"},
      {"owner named only inside data",
       "owner",
       "status?",
       {},
       false,
       Verdict::kArchive,
       SenderRole::kOtherMember,
       "Group g1: not @mentioned and not owner, skipping (from=owner)"},
      {"friend named only inside data",
       "friend",
       "@Quillon hi",
       {},
       false,
       Verdict::kArchive,
       SenderRole::kOtherMember,
       "Group g1: @mention from friend, who is neither the owner nor a friend, not answering"},
  };
  for (const GroupCase& c : cases) {
    InboundGate fresh_gate(clock);
    fresh_gate.FriendsKnown();
    InboundMessage m = Grp(c.sender, c.content);
    m.mentions = c.mentions;
    m.sender_top_level = c.top_level;
    Decision d = fresh_gate.Decide(m, Ctx());
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    EXPECT_EQ(d.role, c.role) << c.label;
    EXPECT_EQ(d.line, c.line) << c.label;
  }
}

TEST_F(GateTest, GroupSystemMessageIsLoggedAndDropped) {
  InboundMessage m = Grp("owner", "joined");
  m.system = true;
  Decision d = Decide(m);
  EXPECT_EQ(d.verdict, Verdict::kDrop);
  EXPECT_EQ(d.line, "Skipping system msg in group g1");
}

TEST_F(GateTest, GroupCooldownWindowAndCapOnTheClock) {
  MarkFresh();
  settings.reply_queue = 100;
  auto owner_msg = [&](const std::string& text) { return Decide(Grp("owner", text)); };
  auto mention = [&](const std::string& text) { return Decide(Grp("friend", "@Quillon " + text)); };
  Decision first = owner_msg("one");
  EXPECT_EQ(first.verdict, Verdict::kDispatch);
  EXPECT_EQ(first.group_window, std::vector<double>{clock.WallSeconds()});
  clock.Advance(std::chrono::seconds(5));
  Decision cool = owner_msg("two");
  EXPECT_EQ(cool.verdict, Verdict::kCooldown);
  EXPECT_EQ(cool.line, "Group g1: cooldown skip (last reply 5s ago, need 10s)");
  clock.Advance(std::chrono::seconds(5));  // exactly the cooldown
  EXPECT_EQ(owner_msg("three").verdict, Verdict::kQueue);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(mention("four").verdict, Verdict::kQueue);  // mentions have no cooldown
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(owner_msg("five").verdict, Verdict::kCooldown);  // counts from the mention

  // 20 mentions fill the window; the 21st is capped.
  for (int i = 3; i < 20; ++i) EXPECT_EQ(mention(std::to_string(i)).verdict, Verdict::kQueue) << i;
  Decision capped = mention("21st");
  EXPECT_EQ(capped.verdict, Verdict::kCapped);
  EXPECT_EQ(capped.level, LogLevel::kWarning);
  EXPECT_EQ(capped.line, "Group g1: rate limit exceeded (20/20 in 300s), skipping");
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(owner_msg("late").line, "Group g1: rate limit exceeded (20/10 in 300s), skipping");
  // The first reply is exactly 300 s old: it has left the window.
  clock.SetWallSeconds(1'000'000.0 + 300);
  EXPECT_EQ(mention("later").verdict, Verdict::kQueue);
}

TEST_F(GateTest, AGroupRefusedForBeingBusyTakesNoReplySlot) {
  MarkFresh();
  settings.reply_queue = 0;
  EXPECT_EQ(Decide(Grp("friend", "@Quillon a")).verdict, Verdict::kDispatch);
  Decision busy = Decide(Grp("friend", "@Quillon b"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_EQ(busy.line, "Group g1: 0 messages already wait for the agent; friend is told to wait");
  EXPECT_TRUE(busy.group_window.empty());
  gate.ReplyEnded("mirel_grp_g1");
  EXPECT_EQ(Decide(Grp("friend", "@Quillon c")).group_window.size(), 2u);
}

}  // namespace
}  // namespace quillon::bridge
