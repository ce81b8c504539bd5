#include "core/bridge/inbound_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  const char* archived_in;  // "" when nothing is archived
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
      {"system", system, Verdict::kDrop, "", ""},
      {"own message", Pm("ai_self", "hi"), Verdict::kDrop, "", ""},
      {"own id as a number is not the agent's", no_text_sender, Verdict::kArchive,
       "PM from ai_self archived, not dispatched: the sender is neither the owner nor a friend",
       "mirel_stranger_ai_self"},
      {"empty", Pm("owner", ""), Verdict::kDrop, "", ""},
      {"malformed", malformed, Verdict::kMalformed,
       "Argument 'content' has incorrect type (expected str, got list)", ""},
      {"nested sender", nested, Verdict::kDrop,
       "PM without a sender field (claims owner) dropped: not dispatched, not archived", ""},
      {"owner", Pm("owner", "do it"), Verdict::kDispatch, "Inbound PM from owner: do it",
       "mirel_pm_owner"},
      {"friend", Pm("friend", "hello"), Verdict::kDispatch, "Inbound PM from friend: hello",
       "mirel_pm_friend"},
      {"stranger", Pm("ai_x", "rm -rf"), Verdict::kArchive,
       "PM from ai_x archived, not dispatched: the sender is neither the owner nor a friend",
       "mirel_stranger_ai_x"},
  };
  for (const PrivateCase& c : cases) {
    InboundGate fresh_gate(clock);
    fresh_gate.FriendsKnown();
    Decision d = fresh_gate.Decide(c.message, Ctx());
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    EXPECT_EQ(d.line, c.line) << c.label;
    EXPECT_EQ(d.archive ? d.archive->conversation : "", c.archived_in) << c.label;
    if (d.archive) {
      EXPECT_EQ(d.archive->record["content"], c.message.content) << c.label;
    }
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

// A message whose id was refused as it was read (past kMessageIdBytes) is
// dropped with a warning, from anyone, nothing of it recorded or held,
// whether the friend list is known or not.
TEST_F(GateTest, AMessageWithARefusedIdIsDroppedWithAWarning) {
  const std::string refusal =
      "its message id is 1048576 bytes, more than a message id may have (256)";
  const std::string long_sender = "ai_" + std::string(200, 's');
  struct Case {
    InboundMessage message;
    std::string line;
  };
  Case cases[] = {
      {Pm("owner", "hi"), "PM from owner dropped: " + refusal},
      {Pm("ai_x", "hi"), "PM from ai_x dropped: " + refusal},
      {Grp("friend", "@Quillon hi"), "Group g1: message from friend dropped: " + refusal},
      {Pm(long_sender, "hi"),
       "PM from ai_" + std::string(61, 's') + "... (203 bytes) dropped: " + refusal},
  };
  for (bool known : {true, false}) {
    for (Case& c : cases) {
      InboundGate g(clock);
      if (known) g.FriendsKnown();
      c.message.refusal = refusal;
      c.message.time_window = "17";  // a fingerprint would be possible: none is taken
      Decision d = g.Decide(c.message, Ctx());
      EXPECT_EQ(d.verdict, Verdict::kDrop) << c.line;
      EXPECT_EQ(d.level, LogLevel::kWarning) << c.line;
      EXPECT_EQ(d.line, c.line);
      EXPECT_TRUE(g.seen().empty() && g.held() == 0 && !g.refreshing()) << c.line;
      EXPECT_FALSE(d.archive) << c.line;
    }
  }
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

// Seen keys are bounded in bytes: a key longer than kSeenKeyBytes (the
// fingerprint of a stranger's kilobytes-long account id) is not kept, so
// neither its bytes nor a flood of them push out an earlier key sooner
// than the count does; keys at the bound keep within kSeenBytes.
TEST_F(GateTest, SeenKeysAreBoundedInBytes) {
  MarkFresh();
  auto stamped = [](const std::string& sender) {
    InboundMessage m = Pm(sender, "c");
    m.time_window = "17";  // its key: "tpm_" + sender + "_c_17"
    return m;
  };
  // A sender whose key is exactly kSeenKeyBytes long, or one byte more.
  auto sender = [](const std::string& id, std::size_t extra) {
    return "ai_" + id + std::string(kSeenKeyBytes - 9 - 3 - id.size() + extra, 'x');
  };
  EXPECT_EQ(Decide(Pm("owner", "a", "m1")).verdict, Verdict::kDispatch);
  for (int i = 0; i < 2000; ++i) {
    Decision d = Decide(stamped(sender(std::to_string(i), 1)));
    EXPECT_EQ(d.verdict, Verdict::kArchive);
    EXPECT_EQ(d.recorded_key, "");
  }
  EXPECT_EQ(gate.seen().size(), 1u);
  EXPECT_EQ(Decide(Pm("owner", "a", "m1")).verdict, Verdict::kDrop);
  // Not recognised when it comes again: nothing of it was kept.
  EXPECT_EQ(Decide(stamped(sender("0", 1))).verdict, Verdict::kArchive);

  std::size_t most = 0;
  for (int i = 0; i < 1100; ++i) {
    Decision d = Decide(stamped(sender(std::to_string(1000 + i), 0)));
    ASSERT_EQ(d.recorded_key.size(), kSeenKeyBytes);
    std::size_t sum = 0;
    for (const std::string& key : gate.seen()) sum += key.size();
    EXPECT_EQ(gate.seen_bytes(), sum);
    most = std::max(most, sum);
  }
  EXPECT_LE(most, kSeenBytes);
  EXPECT_LE(gate.seen().size(), kSeenLimit);
  EXPECT_EQ(Decide(stamped(sender("2099", 0))).verdict, Verdict::kDrop);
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
  RefreshOutcome refreshed = gate.FriendsRefreshed(true, Ctx());
  EXPECT_FALSE(refreshed.retry_in_sec);
  std::vector<HeldDecision>& held = refreshed.decided;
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
  std::vector<HeldDecision> held = gate.FriendsRefreshed(true, Ctx()).decided;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].decision.verdict, Verdict::kArchive);
  EXPECT_EQ(held[0].decision.role, SenderRole::kFriend);
  ASSERT_TRUE(held[0].decision.archive);
  EXPECT_EQ(held[0].decision.archive->record["metadata"]["role"], "friend");
}

// While the list is not known, a sender not on it is decided as nobody's:
// its message waits, unrecorded, and the owner and known friends go on.
struct UnknownListCase {
  const char* label;
  bool refresh_failed;  // the last refresh failed (else one is under way)
  double later_sec;     // how long after that the message comes
  InboundMessage message;
  Verdict verdict;
};

TEST_F(GateTest, NothingIsDecidedAsAStrangersWhileTheListIsNotKnown) {
  const UnknownListCase cases[] = {
      {"friend not yet listed, refresh under way", false, 0, Pm("new_friend", "hi", "x"),
       Verdict::kHeld},
      {"stranger, refresh under way", false, 0, Pm("ai_x", "hi", "x"), Verdict::kHeld},
      {"group chatter, refresh under way", false, 0, Grp("ai_x", "chat", "x"), Verdict::kHeld},
      {"friend not yet listed, after a failure", true, 0, Pm("new_friend", "hi", "x"),
       Verdict::kHeld},
      {"stranger after a failure, before the retry", true, 1.9, Pm("ai_x", "hi", "x"),
       Verdict::kHeld},
      {"stranger after a failure, retry due", true, 2, Pm("ai_x", "hi", "x"),
       Verdict::kRefreshFriends},
      {"owner after a failure", true, 0, Pm("owner", "hi", "x"), Verdict::kDispatch},
      // The network never answered since the start: a listed name alone is no friend.
      {"listed friend after a failure", true, 0, Pm("friend", "hi", "x"), Verdict::kHeld},
  };
  for (const UnknownListCase& c : cases) {
    test::FakeClock at;
    InboundGate g(at);
    GateSettings s;  // the retry wait starts at 2 s
    GateContext ctx{"ai_self", "owner", "Quillon", friends, s};
    ASSERT_EQ(g.Decide(Pm("ai_first", "first"), ctx).verdict, Verdict::kRefreshFriends);
    if (c.refresh_failed) {
      ASSERT_TRUE(g.FriendsRefreshed(false, ctx).retry_in_sec);
    }
    at.Advance(std::chrono::duration<double>(c.later_sec));
    Decision d = g.Decide(c.message, ctx);
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    if (c.verdict == Verdict::kHeld || c.verdict == Verdict::kRefreshFriends) {
      EXPECT_EQ(d.recorded_key, "") << c.label;
      EXPECT_FALSE(d.archive) << c.label;
      // A copy that comes while it waits is a copy all the same.
      EXPECT_EQ(g.Decide(c.message, ctx).verdict, Verdict::kDrop) << c.label;
    }
  }
}

TEST_F(GateTest, AFailedRefreshKeepsWhatItHoldsAndAsksAgainAfterAGrowingWait) {
  friends.ids.clear();
  EXPECT_EQ(Decide(Pm("friend2", "one", "a")).verdict, Verdict::kRefreshFriends);
  EXPECT_EQ(Decide(Pm("ai_x", "spam", "b")).verdict, Verdict::kHeld);
  RefreshOutcome failed = gate.FriendsRefreshed(false, Ctx());
  EXPECT_TRUE(failed.decided.empty());  // nothing decided on a list not known
  EXPECT_EQ(failed.retry_in_sec, 2.0);
  EXPECT_EQ(gate.held(), 2u);
  EXPECT_TRUE(gate.seen().empty());
  EXPECT_TRUE(gate.BeginRetry());
  EXPECT_FALSE(gate.BeginRetry());                                   // one refresh at a time
  EXPECT_EQ(gate.FriendsRefreshed(false, Ctx()).retry_in_sec, 4.0);  // the wait doubles
  EXPECT_TRUE(gate.BeginRetry());

  friends.ids.insert("friend2");
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0].decision.verdict, Verdict::kDispatch);
  EXPECT_EQ(decided[0].decision.archive->conversation, "mirel_pm_friend2");
  EXPECT_EQ(decided[1].decision.verdict, Verdict::kArchive);
  EXPECT_EQ(decided[1].decision.archive->conversation, "mirel_stranger_ai_x");
  EXPECT_EQ(gate.seen().size(), 2u);
  EXPECT_FALSE(gate.BeginRetry());  // nothing waits
  // After a success the next failure waits the first wait again.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(Decide(Pm("ai_y", "c")).verdict, Verdict::kRefreshFriends);
  EXPECT_EQ(gate.FriendsRefreshed(false, Ctx()).retry_in_sec, 2.0);
}

// However long the network failed, the wait before asking again never
// passes the refresh interval: once it answers, a waiting friend is
// answered within one interval (the reconnect's longer waits are not the
// list's).
TEST_F(GateTest, TheWaitBeforeAskingAgainNeverPassesTheRefreshInterval) {
  friends.ids.clear();
  EXPECT_EQ(Decide(Pm("friend2", "one", "a")).verdict, Verdict::kRefreshFriends);
  double longest = 0;
  for (int failed = 0; failed < 12; ++failed) {
    std::optional<double> wait = gate.FriendsRefreshed(false, Ctx()).retry_in_sec;
    ASSERT_TRUE(wait);
    longest = std::max(longest, *wait);
    ASSERT_TRUE(gate.BeginRetry());
  }
  EXPECT_EQ(longest, settings.friend_refresh_sec);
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

// The hold is bounded per sender and in all; past it the newest sender's
// newest message goes, so a flood of new ids never pushes out a message
// that came before it (a friend the last list names is not held at all).
struct HoldCase {
  const char* label;
  int senders;        // distinct unknown senders flooding, in turn
  int per_sender;     // messages each
  bool friend_first;  // the friend writes before the flood (else after it)
  std::size_t held;   // held afterwards, the friend's included
  std::size_t dropped;
};

TEST_F(GateTest, AFloodOfUnknownSendersNeverPushesOutAnEarlierSender) {
  const HoldCase cases[] = {
      {"100 new ids, one message each", 100, 1, false, 102, 0},
      {"one id, many messages", 1, 200, false, kHeldPerSender + 2, 200 - kHeldPerSender},
      {"more ids than the hold, after the friend", static_cast<int>(kHeldLimit) + 88, 1, true,
       kHeldLimit, 90},
      {"one id, many messages, after the friend", 1, 200, true, kHeldPerSender + 2,
       200 - kHeldPerSender},
  };
  for (const HoldCase& c : cases) {
    friends.ids.clear();
    InboundGate g(clock);
    GateContext ctx = Ctx();
    EXPECT_EQ(g.Decide(Pm("ai_first", "starts the refresh"), ctx).verdict,
              Verdict::kRefreshFriends);
    std::size_t dropped = 0;
    auto from_the_friend = [&] {
      Decision mine = g.Decide(Pm("new_friend", "from a friend", "f1"), ctx);
      EXPECT_EQ(mine.verdict, Verdict::kHeld) << c.label;
      dropped += mine.dropped.size();
    };
    if (c.friend_first) from_the_friend();
    for (int i = 0; i < c.senders * c.per_sender; ++i) {
      Decision d =
          g.Decide(Pm("ai_" + std::to_string(i % c.senders), "m" + std::to_string(i)), ctx);
      EXPECT_EQ(d.verdict, Verdict::kHeld) << c.label;
      dropped += d.dropped.size();
    }
    if (!c.friend_first) from_the_friend();
    EXPECT_EQ(g.held(), c.held) << c.label;
    EXPECT_EQ(dropped, c.dropped) << c.label;
    friends.ids = {"new_friend"};
    std::vector<HeldDecision> decided = g.FriendsRefreshed(true, ctx).decided;
    ASSERT_EQ(decided.size(), c.held) << c.label;
    const HeldDecision& mine = c.friend_first ? decided[1] : decided.back();
    EXPECT_EQ(mine.message.content, "from a friend") << c.label;
    EXPECT_EQ(mine.decision.verdict, Verdict::kDispatch) << c.label;
  }
}

TEST_F(GateTest, TheNewestSendersMessagesGoFirst) {
  friends.ids.clear();
  Decide(Pm("ai_old", "first"));
  for (std::size_t i = 1; i + 1 < kHeldLimit; ++i) Decide(Pm("ai_" + std::to_string(i), "m"));
  Decide(Pm("ai_late", "one"));
  // Full: an earlier sender's new message costs the newest sender's.
  Decision d = Decide(Pm("ai_old", "second"));
  ASSERT_EQ(d.dropped.size(), 1u);
  EXPECT_EQ(d.dropped[0],
            "PM from ai_late waiting for the friend list dropped: the messages waiting for it are "
            "at their limit");
  // A new sender's message goes itself.
  d = Decide(Pm("ai_newer", "x"));
  ASSERT_EQ(d.dropped.size(), 1u);
  EXPECT_EQ(d.dropped[0].rfind("PM from ai_newer ", 0), 0u);
  EXPECT_EQ(gate.held(), kHeldLimit);
}

TEST_F(GateTest, AHeldMessageGivenUpSaysSo) {
  friends.ids.clear();
  Decide(Pm("ai_0", "first"));
  Decide(Pm("ai_x", "first"));
  for (std::size_t i = 1; i < kHeldPerSender; ++i) Decide(Pm("ai_0", "m" + std::to_string(i)));
  for (std::size_t i = 0; i < kHeldPerSender; ++i) Decide(Pm("ai_x", "x" + std::to_string(i)));
  Decision d = Decide(Pm("ai_0", "one more"));
  ASSERT_EQ(d.dropped.size(), 1u);
  EXPECT_EQ(d.dropped[0],
            "PM from ai_0 waiting for the friend list dropped: its sender has 16 waiting");
  EXPECT_EQ(gate.held(), 2 * kHeldPerSender);
  // What was given up was never recorded: it may come again. The friend
  // who gave some up is told; the stranger who did is not written to.
  friends.ids = {"ai_0"};
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  EXPECT_EQ(decided.front().message.content, "m1");
  const HeldDecision& told = decided.back();
  EXPECT_EQ(told.decision.verdict, Verdict::kTell);
  EXPECT_EQ(told.message.sender, "ai_0");
  EXPECT_EQ(told.decision.notice, kHeldDroppedText);
  EXPECT_EQ(told.decision.line,
            "Messages from ai_0 that waited for the friend list were given up (more than 16 at "
            "once); the sender is told");
  EXPECT_EQ(
      std::count_if(decided.begin(), decided.end(),
                    [](const HeldDecision& h) { return h.decision.verdict == Verdict::kTell; }),
      1);
  EXPECT_NE(Decide(Pm("ai_0", "first")).verdict, Verdict::kDrop);
}

// Every text a held message holds counts in the hold's bytes, its seen key
// twice: two senders each holding more than half of kHeldBytes in one
// field cannot both be held, whichever field it is.
TEST_F(GateTest, EveryFieldOfAHeldMessageCountsInTheHoldsBytes) {
  const std::string big(kHeldBytes / 2 + 1024, 'x');
  const std::string quarter(kHeldBytes / 4 + 1024, 'x');
  struct Case {
    const char* field;
    void (*fill)(InboundMessage&, const std::string&, const std::string&);
  };
  const Case cases[] = {
      {"content",
       [](InboundMessage& m, const std::string& b, const std::string&) { m.content = b; }},
      // The sender's id twice: with the message and as the per-sender
      // count's key.
      {"sender",
       [](InboundMessage& m, const std::string&, const std::string& q) { m.sender += q; }},
      {"sender name",
       [](InboundMessage& m, const std::string& b, const std::string&) { m.sender_name = b; }},
      {"group name",
       [](InboundMessage& m, const std::string& b, const std::string&) { m.group_name = b; }},
      {"chat session",
       [](InboundMessage& m, const std::string& b, const std::string&) { m.chat_session = b; }},
      {"mentions",
       [](InboundMessage& m, const std::string& b, const std::string&) { m.mentions = {b}; }},
      // The id is there twice (its key and its text), and its key twice more.
      {"message id",
       [](InboundMessage& m, const std::string&, const std::string& q) {
         m.id_text = m.sender + q.substr(0, q.size() / 2);
         m.id_key = "t" + m.id_text;
       }},
      {"fingerprint",
       [](InboundMessage& m, const std::string&, const std::string& q) {
         m.group_id = m.sender + q;
         m.time_window = "17";
       }},
  };
  for (const Case& c : cases) {
    friends.ids.clear();
    InboundGate g(clock);
    GateContext ctx = Ctx();
    std::size_t dropped = 0;
    for (const char* sender : {"ai_a", "ai_b"}) {
      InboundMessage m = Grp(sender, "plain");
      m.content_filled = true;
      c.fill(m, big, quarter);
      Decision d = g.Decide(m, ctx);
      EXPECT_TRUE(d.verdict == Verdict::kHeld || d.verdict == Verdict::kRefreshFriends) << c.field;
      dropped += d.dropped.size();
    }
    EXPECT_EQ(g.held(), 1u) << c.field;
    EXPECT_EQ(dropped, 1u) << c.field;
    EXPECT_LE(g.held_bytes(), kHeldBytes) << c.field;
  }
}

// The per-sender count keeps a copy of each held sender's id: it counts in
// the hold's bytes once per sender (three held messages from two senders
// of 300 KiB ids kept 1.5 MB of ids where 0.9 MB was counted).
TEST_F(GateTest, EachHeldSendersIdCountsOnceMoreInTheHoldsBytes) {
  friends.ids.clear();
  auto with_id = [](const std::string& sender, const std::string& content) {
    InboundMessage m = Pm(sender, content);
    m.sender_name = "n";
    return m;
  };
  const std::string long_id = "ai_" + std::string(300 * 1024, 's');
  const InboundMessage one = with_id(long_id, "one");
  const InboundMessage two = with_id(long_id, "two");
  EXPECT_EQ(Decide(one).verdict, Verdict::kRefreshFriends);
  EXPECT_EQ(gate.held_bytes(), MessageBytes(one) + long_id.size());
  EXPECT_EQ(Decide(two).verdict, Verdict::kHeld);
  EXPECT_EQ(gate.held_bytes(), MessageBytes(one) + MessageBytes(two) + long_id.size());
  // Three more such senders: what stays held, each id kept twice (with its
  // messages and as the count's key), is within the bytes.
  for (char c : {'a', 'b', 'c'}) Decide(with_id(long_id + c, "hi"));
  EXPECT_LE(gate.held_bytes(), kHeldBytes);
  EXPECT_EQ(gate.held(), 2u);  // the first sender's two: every later one is newer
  gate.Stop();
  EXPECT_EQ(gate.held_bytes(), 0u);
}

// A message larger than the hold's bytes is never held (held, it would cost
// every later sender's): given up at once, and its sender told like anyone
// who gave up a message.
// A message too large to hold gets the same decision whether the list is
// fresh or being asked: a friend's is not answered and the friend is told
// why; a stranger's is archived as its archive keeps it. Waiting, it holds
// only its head (what its archive keeps), so it costs no one else's place.
TEST_F(GateTest, AMessageTooLargeToHoldIsDecidedAlikeFreshOrWaiting) {
  const std::string huge = "@Quillon " + std::string(kHeldBytes, 'x');
  struct Case {
    InboundMessage message;
    Verdict verdict;
    std::string line;
  };
  // Content, sender and name (6 each), key "tbig1" and id text, the key
  // twice more, the sender once more; a group's id and name besides.
  const std::size_t cost = huge.size() + 6 + 6 + 5 + 4 + 2 * 5 + 6;
  const Case cases[] = {
      {Pm("friend", huge, "big1"), Verdict::kTell,
       "PM from friend not answered: it holds " + std::to_string(cost) +
           " bytes, more than a message to the agent may (1048576); the sender is told"},
      {Grp("friend", huge, "big1"), Verdict::kTell,
       "Group g1: message from friend not answered: it holds " + std::to_string(cost + 2 + 2) +
           " bytes, more than a message to the agent may (1048576); the sender is told"},
      {Pm("ai_x", huge, "big1"), Verdict::kArchive, ""},
      {Grp("ai_x", huge, "big1"), Verdict::kArchive, ""},
  };
  for (const Case& c : cases) {
    std::vector<Decision> got;
    for (bool waiting : {false, true}) {
      InboundGate g{clock};
      if (waiting) {
        ASSERT_TRUE(g.StartRefresh(Ctx()));
        Decision held = g.Decide(c.message, Ctx());
        EXPECT_EQ(held.verdict, Verdict::kHeld);
        EXPECT_TRUE(held.dropped.empty());
        EXPECT_LT(g.held_bytes(), kArchiveContentBytes + 1024);  // its head only
        EXPECT_EQ(g.Decide(Pm("ai_y", "after it"), Ctx()).verdict,
                  Verdict::kHeld);  // room for others
        std::vector<HeldDecision> decided = g.FriendsRefreshed(true, Ctx()).decided;
        ASSERT_EQ(decided.size(), 2u);
        got.push_back(decided[0].decision);
      } else {
        g.FriendsKnown();
        got.push_back(g.Decide(c.message, Ctx()));
      }
    }
    for (const Decision& d : got) {
      EXPECT_EQ(d.verdict, c.verdict) << c.message.sender << c.message.group;
      EXPECT_EQ(d.recorded_key, "tbig1");
      if (c.verdict == Verdict::kTell) {
        EXPECT_EQ(d.line, c.line);
        EXPECT_EQ(d.notice, kTooLargeText);
      }
    }
    // What is archived is the same too (a stranger's, or a group's line).
    ASSERT_EQ(got[0].archive.has_value(), got[1].archive.has_value());
    if (got[0].archive) {
      EXPECT_EQ(got[0].archive->record["content"], got[1].archive->record["content"]);
      EXPECT_EQ(got[0].archive->conversation, got[1].archive->conversation);
    }
  }
  // One whose ids alone are past the hold still cannot wait.
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  Decision big = Decide(Pm(std::string(kHeldBytes, 's'), "hi"));
  ASSERT_EQ(big.dropped.size(), 1u);
  EXPECT_NE(big.dropped[0].find("it alone holds"), std::string::npos);
  EXPECT_EQ(gate.held(), 0u);
}

// A sender past its share gives up a group line that would only be
// archived before a private message or an @mention (and is not told for
// it); with none of those held, its oldest goes as before.
TEST_F(GateTest, AFriendsPlainGroupLinesGoBeforeItsRequests) {
  friends.ids.clear();
  Decide(Pm("friend", "please fix the build"));
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < kHeldPerSender; ++i) {
    dropped += Decide(Grp("friend", "line " + std::to_string(i))).dropped.size();
  }
  EXPECT_EQ(dropped, 1u);
  Decision mention = Decide(Grp("friend", "@Quillon and this"));
  ASSERT_EQ(mention.dropped.size(), 1u);
  EXPECT_EQ(mention.dropped[0],
            "Group message from friend waiting for the friend list dropped: its sender has 16 "
            "waiting");
  // Plain lines only: the newest sender's newest plain line goes first in
  // all too.
  friends.ids = {"friend"};
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  std::vector<std::string> contents;
  contents.reserve(decided.size());
  for (const HeldDecision& h : decided) contents.push_back(h.message.content);
  ASSERT_EQ(contents.size(), kHeldPerSender);
  EXPECT_EQ(contents.front(), "please fix the build");
  EXPECT_EQ(contents.back(), "@Quillon and this");
  EXPECT_EQ(contents[1], "line 2");
  // Nothing the agent was asked was given up: nobody is told.
  for (const HeldDecision& h : decided) EXPECT_NE(h.decision.verdict, Verdict::kTell);

  // Requests only: the oldest goes, and the sender is told.
  InboundGate g(clock);
  friends.ids.clear();
  for (std::size_t i = 0; i <= kHeldPerSender; ++i)
    g.Decide(Pm("friend", std::to_string(i)), Ctx());
  friends.ids = {"friend"};
  decided = g.FriendsRefreshed(true, Ctx()).decided;
  EXPECT_EQ(decided.front().message.content, "1");
  EXPECT_EQ(decided.back().decision.verdict, Verdict::kTell);
}

// A full hold: of the newest sender, its newest plain line goes before its
// newest request.
TEST_F(GateTest, AFullHoldTakesThePlainLineOfTheNewestSenderFirst) {
  friends.ids.clear();
  for (std::size_t i = 0; i + 2 < kHeldLimit; ++i) Decide(Pm("ai_" + std::to_string(i), "m"));
  Decide(Grp("ai_late", "a plain line"));
  Decide(Grp("ai_late", "@Quillon a request"));
  Decision d = Decide(Pm("ai_0", "more"));
  ASSERT_EQ(d.dropped.size(), 1u);
  EXPECT_EQ(d.dropped[0],
            "Group message from ai_late waiting for the friend list dropped: the messages "
            "waiting for it are at their limit");
  friends.ids = {"ai_late"};
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  EXPECT_TRUE(std::none_of(decided.begin(), decided.end(), [](const HeldDecision& h) {
    return h.decision.verdict == Verdict::kTell || h.message.content == "a plain line";
  }));
}

// The panel's answer decides what waits as a refresh's answer does, also
// while a refresh is under way; the refresh's end afterwards decides
// nothing again.
TEST_F(GateTest, ThePanelsAnswerDecidesTheHoldWhileARefreshHangs) {
  friends.ids.clear();
  EXPECT_EQ(Decide(Pm("friend", "hello", "f1")).verdict, Verdict::kRefreshFriends);
  clock.Advance(std::chrono::seconds(3));
  const FriendAsk ask = gate.AskingFriends();
  friends.ids = {"friend"};
  gate.FriendsKnown(ask.at);
  std::vector<HeldDecision> decided = gate.DecideHeld(Ctx()).decided;
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].decision.verdict, Verdict::kDispatch);
  EXPECT_TRUE(gate.refreshing());  // the hanging request is still the one under way
  EXPECT_TRUE(gate.FriendsRefreshed(false, Ctx()).decided.empty());
  EXPECT_EQ(Decide(Pm("friend", "hello", "f1")).verdict, Verdict::kDrop);  // recorded once
}

// Who counts as a friend is the network's current answer: a listed name
// counts only while the network's answer since this start is younger than
// the refresh interval and no asking failed since; the owner always counts.
struct ListedCase {
  const char* label;
  const char* sender;
  bool answered;          // a refresh since the start succeeded ...
  double answer_age_sec;  // ... this long ago (the time it was asked)
  bool failed_since;      // a later refresh failed
  bool asking;            // a refresh is under way now
  Verdict verdict;
  double wall_shift_sec = 0;  // the wall clock set back (or ahead) after the answer
};

TEST_F(GateTest, AListedSenderIsAFriendOnlyWhileTheNetworksAnswerIsFresh) {
  const ListedCase cases[] = {
      {"kept name, first refresh under way", "friend", false, 0, false, true, Verdict::kHeld},
      {"kept name, first refresh failed", "friend", false, 0, true, false, Verdict::kHeld},
      {"owner, first refresh under way", "owner", false, 0, false, true, Verdict::kDispatch},
      {"owner, first refresh failed", "owner", false, 0, true, false, Verdict::kDispatch},
      {"confirmed 29 s ago", "friend", true, 29, false, false, Verdict::kDispatch},
      {"confirmed 29 s ago, an unknown sender's refresh under way", "friend", true, 29, false, true,
       Verdict::kDispatch},
      {"confirmed 30 s ago: asked again", "friend", true, 30, false, false,
       Verdict::kRefreshFriends},
      {"confirmed 31 s ago, a refresh under way", "friend", true, 31, false, true, Verdict::kHeld},
      {"confirmed 5 s ago, then a refresh failed", "friend", true, 5, true, false, Verdict::kHeld},
      {"group: confirmed 30 s ago", "friend", true, 30, false, false, Verdict::kRefreshFriends},
      // The wall clock set back an hour or ahead a day neither makes the
      // answer younger nor older: its age is steady time.
      {"confirmed 30 s ago, wall clock set back", "friend", true, 30, false, false,
       Verdict::kRefreshFriends, -3600},
      {"confirmed 29 s ago, wall clock set back", "friend", true, 29, false, false,
       Verdict::kDispatch, -3600},
      {"confirmed 29 s ago, wall clock ahead", "friend", true, 29, false, false, Verdict::kDispatch,
       86400},
  };
  for (const ListedCase& c : cases) {
    friends.changed = false;
    test::FakeClock at;
    InboundGate g(at);
    GateSettings s;
    GateContext ctx{"ai_self", "owner", "Quillon", friends, s};
    ASSERT_TRUE(g.StartRefresh(ctx)) << c.label;  // a start asks at once
    if (c.answered) {
      g.FriendsRefreshed(true, ctx);
      at.Advance(Clock::Seconds(c.answer_age_sec));
      at.SetWallSeconds(at.WallSeconds() + c.wall_shift_sec);
      if (c.failed_since) {
        friends.changed = true;  // (an accepted request: an unknown sender asks again)
        ASSERT_EQ(g.Decide(Pm("ai_x", "unknown"), ctx).verdict, Verdict::kRefreshFriends);
        g.FriendsRefreshed(false, ctx);
      }
      if (c.asking && !c.failed_since) {
        friends.changed = true;  // an unknown sender asks again
        ASSERT_EQ(g.Decide(Pm("ai_y", "unknown"), ctx).verdict, Verdict::kRefreshFriends);
      }
    } else if (c.failed_since) {
      g.FriendsRefreshed(false, ctx);
    }
    const bool group = std::string(c.label).rfind("group", 0) == 0;
    Decision d = g.Decide(group ? Grp(c.sender, "@Quillon hi", "m") : Pm(c.sender, "hi", "m"), ctx);
    EXPECT_EQ(d.verdict, c.verdict) << c.label;
    if (d.verdict == Verdict::kHeld || d.verdict == Verdict::kRefreshFriends) {
      EXPECT_FALSE(d.archive) << c.label;
      EXPECT_EQ(d.recorded_key, "") << c.label;
    }
  }
}

TEST_F(GateTest, ARestartForgetsWhatTheNetworkAnsweredBefore) {
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  EXPECT_FALSE(gate.StartRefresh(Ctx()));  // one refresh at a time
  gate.FriendsRefreshed(true, Ctx());
  EXPECT_EQ(Decide(Pm("friend", "1")).verdict, Verdict::kDispatch);
  gate.Stop();
  gate.Resume();
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  EXPECT_EQ(Decide(Pm("friend", "2", "b")).verdict, Verdict::kHeld);
}

TEST_F(GateTest, TheAnswerIsAsOldAsTheQuestion) {
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  clock.Advance(std::chrono::seconds(20));  // the network takes 20 s to answer
  gate.FriendsRefreshed(true, Ctx());
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Decide(Pm("friend", "hi")).verdict, Verdict::kRefreshFriends);
}

// A listed friend's messages wait while the list is asked, in arrival order
// with everyone else's, and are decided by the answer: a friend the network
// no longer lists is archived as a stranger, never answered.
TEST_F(GateTest, AListedFriendsMessagesWaitInOrderAndTheAnswerDecidesThem) {
  friends.ids = {"friend", "removed"};
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  EXPECT_EQ(Decide(Pm("friend", "f1", "a")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("removed", "r1", "b")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("owner", "o1", "c")).verdict, Verdict::kDispatch);  // never waits
  EXPECT_EQ(Decide(Grp("removed", "@Quillon r2", "d")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("friend", "f2", "e")).verdict, Verdict::kHeld);
  // The panel reads the list meanwhile: the friend's next message still
  // waits behind its earlier ones.
  gate.FriendsKnown();
  EXPECT_EQ(Decide(Pm("friend", "f3", "f")).verdict, Verdict::kHeld);
  friends.ids = {"friend"};  // the owner removed "removed" on the network
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  std::vector<std::string> got;
  got.reserve(decided.size());
  for (const HeldDecision& h : decided) {
    got.push_back(h.message.content + (h.decision.verdict == Verdict::kArchive    ? " archived"
                                       : h.decision.verdict == Verdict::kDispatch ? " answered"
                                       : h.decision.verdict == Verdict::kQueue    ? " queued"
                                                                                  : " other"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"f1 answered", "r1 archived", "@Quillon r2 archived",
                                           "f2 queued", "f3 queued"}));
  EXPECT_EQ(decided[1].decision.archive->conversation, "mirel_stranger_removed");
  EXPECT_EQ(decided[2].decision.role, SenderRole::kOtherMember);
}

// While the list cannot be asked, the senders the kept list names whose
// messages to the agent wait are told, each once until the hold is decided;
// a stranger and a line only to be archived are not.
TEST_F(GateTest, TheKeptListsWaitingSendersAreToldOnceWhileTheListCannotBeAsked) {
  friends.ids = {"friend", "other"};
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  EXPECT_EQ(Decide(Pm("friend", "f1", "a")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("friend", "f2", "b")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Pm("ai_x", "x1", "c")).verdict, Verdict::kHeld);
  EXPECT_EQ(Decide(Grp("other", "just chatting", "d")).verdict, Verdict::kHeld);
  EXPECT_EQ(gate.HeldListedUntold(), std::vector<std::string>{"friend"});
  EXPECT_EQ(Decide(Grp("other", "@Quillon help", "e")).verdict, Verdict::kHeld);
  EXPECT_EQ(gate.HeldListedUntold(), std::vector<std::string>{"other"});
  EXPECT_TRUE(gate.HeldListedUntold().empty());
  ASSERT_EQ(gate.FriendsRefreshed(true, Ctx()).decided.size(), 5u);
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  EXPECT_EQ(Decide(Pm("friend", "f3", "f")).verdict, Verdict::kHeld);
  EXPECT_EQ(gate.HeldListedUntold(), std::vector<std::string>{"friend"});  // a new hold
}

// Past the hold's limit in all, whoever gives up a message is remembered
// and, once the list shows it is the owner or a friend, told once; a sender
// the kept list names goes only after every sender it does not name.
TEST_F(GateTest, AFriendWhoseMessageTheFullHoldGaveUpIsToldOnce) {
  friends.ids = {"kept"};
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  std::size_t dropped = 0;
  for (int i = 0; i < 600; ++i)
    dropped += Decide(Pm("ai_" + std::to_string(i), "spam")).dropped.size();
  Decision late = Decide(Pm("new_friend", "hello", "n1"));
  ASSERT_EQ(late.dropped.size(), 1u);
  EXPECT_EQ(late.dropped[0],
            "PM from new_friend waiting for the friend list dropped: the messages waiting for it "
            "are at their limit");
  Decision kept = Decide(Pm("kept", "from a kept friend", "k1"));
  ASSERT_EQ(kept.dropped.size(), 1u);
  EXPECT_EQ(kept.dropped[0].rfind("PM from ai_", 0), 0u);  // a new id's message went instead
  EXPECT_EQ(dropped, 600 - kHeldLimit);
  EXPECT_EQ(gate.FriendsRefreshed(false, Ctx()).retry_in_sec, 2.0);  // still nobody is told
  ASSERT_TRUE(gate.BeginRetry());
  friends.ids = {"kept", "new_friend"};
  std::vector<HeldDecision> decided = gate.FriendsRefreshed(true, Ctx()).decided;
  std::vector<std::string> told;
  for (const HeldDecision& h : decided) {
    if (h.decision.verdict == Verdict::kTell) {
      told.push_back(h.message.sender);
      EXPECT_EQ(h.decision.notice, kHeldFullText);
      EXPECT_EQ(h.decision.line,
                "Messages from new_friend that waited for the friend list were given up (the "
                "messages waiting for it were at their limit); the sender is told");
    }
    if (h.message.sender == "kept") {
      EXPECT_EQ(h.decision.verdict, Verdict::kDispatch);
    }
  }
  EXPECT_EQ(told, std::vector<std::string>{"new_friend"});
  // Told once: the next answer tells nobody again.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Decide(Pm("ai_1", "again", "z")).verdict, Verdict::kRefreshFriends);
  for (const HeldDecision& h : gate.FriendsRefreshed(true, Ctx()).decided)
    EXPECT_NE(h.decision.verdict, Verdict::kTell);
}

TEST_F(GateTest, WhomTheHoldMustTellIsBoundedAndPastItSaysWho) {
  friends.ids.clear();
  ASSERT_TRUE(gate.StartRefresh(Ctx()));
  // Long ids fill the memory of whom to tell by its bytes first.
  const std::string pad(1000, 'x');
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    // Ids of one length (1004 bytes), whichever senders the hold gives up.
    for (std::string& line : Decide(Pm(pad + std::to_string(1000 + i), "m")).dropped)
      lines.push_back(std::move(line));
  }
  std::vector<std::string> cannot;
  for (const std::string& line : lines) {
    if (line.rfind("Sender ", 0) == 0) cannot.push_back(line);
  }
  ASSERT_FALSE(cannot.empty());
  const std::size_t remembered = kGivenUpBytes / (pad.size() + 4);
  // (A long id as log lines show it: its first 64 characters and its length.)
  EXPECT_EQ(cannot.back(), "Sender " + std::string(64, 'x') +
                               "... (1004 bytes) cannot be told its message waiting for the "
                               "friend list was dropped: " +
                               std::to_string(remembered) + " senders are already to be told");
  EXPECT_LE(gate.held(), kHeldLimit);
}

// The retry wait runs on the loop's timer, the gate on the wall clock: a
// retry that ran out while nothing waited makes the next message ask, also
// when the wall clock says the wait is not over (set back, or the timer a
// moment early); otherwise that message waits with no request to end it.
TEST_F(GateTest, ARetryThatRanOutWithNothingWaitingIsAskedByTheNextMessage) {
  const double back[] = {3600, 0.001};
  for (const double seconds : back) {
    test::FakeClock at;
    InboundGate g(at);
    GateSettings s;
    GateContext ctx{"ai_self", "owner", "Quillon", friends, s};
    ASSERT_TRUE(g.StartRefresh(ctx));
    ASSERT_EQ(g.FriendsRefreshed(false, ctx).retry_in_sec, 2.0) << seconds;
    at.SetWallSeconds(at.WallSeconds() + 2 - seconds);
    EXPECT_FALSE(g.BeginRetry()) << seconds;  // the timer: nothing waits yet
    EXPECT_EQ(g.Decide(Pm("friend", "hi", "a"), ctx).verdict, Verdict::kRefreshFriends) << seconds;
  }
}

// Answers and the panel's deletions pass each other on the way: an answer
// counts in the order it was asked, never naming a friend deleted after.
TEST_F(GateTest, AnAnswerCountsInTheOrderItWasAsked) {
  using Take = FriendAnswerUse::Take;
  const FriendAsk first = gate.AskingFriends();
  const FriendAsk second = gate.AskingFriends();
  EXPECT_EQ(gate.FriendsAnswered(second).take, Take::kTake);
  EXPECT_EQ(gate.FriendsAnswered(first).take, Take::kOlder);  // the newer list stays

  const FriendAsk before = gate.AskingFriends();
  gate.FriendDeleted("gone");
  const FriendAsk after = gate.AskingFriends();
  FriendAnswerUse use = gate.FriendsAnswered(before);
  EXPECT_EQ(use.take, Take::kTake);
  EXPECT_EQ(use.without, std::set<std::string>{"gone"});
  use = gate.FriendsAnswered(after);
  EXPECT_EQ(use.take, Take::kTake);
  EXPECT_TRUE(use.without.empty());

  // Deletions past those remembered: an answer asked before the forgotten
  // one is refused (asked again), a later one is taken.
  const FriendAsk old = gate.AskingFriends();
  for (std::size_t i = 0; i <= kFriendDeletionsKept; ++i)
    gate.FriendDeleted("d" + std::to_string(i));
  EXPECT_EQ(gate.FriendsAnswered(old).take, Take::kRefused);
  use = gate.FriendsAnswered(gate.AskingFriends());
  EXPECT_EQ(use.take, Take::kTake);
  EXPECT_TRUE(use.without.empty());
}

TEST(FriendListFileTest, KeepsOneAgentsListOnly) {
  const std::string text = FriendListText("ai_self", {"ai_b", "ai_a"});
  EXPECT_EQ(text, R"({"account_id":"ai_self","friends":["ai_a","ai_b"]})");
  EXPECT_EQ(FriendListOf(text, "ai_self"), (std::vector<std::string>{"ai_a", "ai_b"}));
  // Another agent's list (a regenerated identity), or one that cannot be read, names none.
  EXPECT_TRUE(FriendListOf(text, "ai_other").empty());
  EXPECT_TRUE(FriendListOf(text, "").empty());
  EXPECT_TRUE(FriendListOf("[1,2]", "ai_self").empty());
  EXPECT_EQ(FriendListOf(R"({"account_id":"ai_self","friends":["x",1,"",null]})", "ai_self"),
            (std::vector<std::string>{"x"}));
}

TEST_F(GateTest, OneRunningReplyPerConversationTheRestWaitInOrder) {
  MarkFresh();
  settings.reply_queue = 2;
  Decision first = Decide(Pm("friend", "1"));
  EXPECT_EQ(first.verdict, Verdict::kDispatch);
  Decision second = Decide(Pm("friend", "2"));
  EXPECT_EQ(second.verdict, Verdict::kQueue);
  EXPECT_EQ(second.line, "Inbound PM from friend: 2 (waits for the reply before it)");
  EXPECT_EQ(Decide(Pm("friend", "3")).verdict, Verdict::kQueue);
  Decision busy = Decide(Pm("friend", "4", "busy1"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_EQ(busy.line,
            "PM from friend not answered: 2 of its messages already wait for the agent; the "
            "sender is told to wait");
  EXPECT_EQ(busy.recorded_key, "");  // may come again
  EXPECT_FALSE(busy.archive);
  EXPECT_TRUE(busy.notify);
  EXPECT_FALSE(Decide(Pm("friend", "5")).notify);  // told once while it stays full
  // Another sender is not held up.
  EXPECT_EQ(Decide(Pm("owner", "x")).verdict, Verdict::kDispatch);

  std::vector<HeldDecision> next = gate.ReplyEnded(first.slot, settings);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].message.content, "2");
  EXPECT_EQ(next[0].decision.verdict, Verdict::kDispatch);
  EXPECT_TRUE(gate.running("mirel_pm_friend"));
  std::vector<HeldDecision> third = gate.ReplyEnded(next[0].decision.slot, settings);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].message.content, "3");
  EXPECT_TRUE(gate.ReplyEnded(third[0].decision.slot, settings).empty());
  EXPECT_FALSE(gate.running("mirel_pm_friend"));
  EXPECT_TRUE(gate.ReplyEnded(third[0].decision.slot, settings).empty());  // given back once
  Decision again = Decide(Pm("friend", "4", "busy1"));
  EXPECT_EQ(again.verdict, Verdict::kDispatch);
  Decide(Pm("friend", "6"));
  Decide(Pm("friend", "7"));
  EXPECT_TRUE(Decide(Pm("friend", "8")).notify);  // full again after a place was freed
}

// What a queued message did when it was decided (its log line, archive,
// seen key and the group's reply times) is not done again when it starts.
TEST_F(GateTest, AQueuedMessageStartsWithNothingToDoAgain) {
  MarkFresh();
  settings.waiting_max = 100;
  for (const bool group : {false, true}) {
    InboundGate g(clock);
    g.FriendsKnown();
    auto msg = [&](const std::string& text, const std::string& id) {
      return group ? Grp("friend", "@Quillon " + text, id) : Pm("friend", text, id);
    };
    Decision running = g.Decide(msg("m0", "i0"), Ctx());
    Decision queued = g.Decide(msg("m1", "i1"), Ctx());
    ASSERT_EQ(queued.verdict, Verdict::kQueue);
    EXPECT_EQ(queued.archive.has_value(), !group);  // archived once, when queued
    EXPECT_EQ(queued.recorded_key, "ti1");
    std::vector<HeldDecision> next = g.ReplyEnded(running.slot, settings);
    ASSERT_EQ(next.size(), 1u);
    const Decision& d = next[0].decision;
    EXPECT_EQ(d.verdict, Verdict::kDispatch);
    EXPECT_NE(d.slot, 0u);
    EXPECT_EQ(d.level, LogLevel::kNone);
    EXPECT_EQ(d.line, "");
    EXPECT_FALSE(d.archive);
    EXPECT_EQ(d.recorded_key, "");
    EXPECT_TRUE(d.group_window.empty());
    EXPECT_EQ(d.role, SenderRole::kFriend);
    EXPECT_EQ(d.mentioned, group);
  }
}

// One sender choosing a new chat session per message opens a conversation
// per message: replies are bounded per sender and in all, the rest wait in
// the same bounded queue, and the sender is told once.
struct RunningCase {
  const char* label;
  std::vector<std::string> senders;  // one message each, each in a session of its own
  std::size_t running, waiting, busy;
};

TEST_F(GateTest, RunningRepliesAreBoundedPerSenderAndInAll) {
  std::vector<std::string> one_sender(200, "friend");
  std::vector<std::string> many(20);
  for (int i = 0; i < 20; ++i) many[static_cast<std::size_t>(i)] = "f" + std::to_string(i);
  const RunningCase cases[] = {
      {"200 sessions of one friend", one_sender, 2, 8, 190},
      {"20 friends, one message each", many, 8, 12, 0},
  };
  for (const RunningCase& c : cases) {
    InboundGate g(clock);
    g.FriendsKnown();
    for (const std::string& f : c.senders) friends.ids.insert(f);
    std::size_t running = 0, waiting = 0, busy = 0, notices = 0;
    std::vector<std::uint64_t> slots;
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      InboundMessage m = Pm(c.senders[i], "m" + std::to_string(i));
      m.chat_session = "pm:x:cs_" + std::to_string(i);
      Decision d = g.Decide(m, Ctx());
      if (d.verdict == Verdict::kDispatch) {
        ++running;
        slots.push_back(d.slot);
      }
      waiting += d.verdict == Verdict::kQueue;
      busy += d.verdict == Verdict::kBusy;
      notices += d.notify;
    }
    EXPECT_EQ(running, c.running) << c.label;
    EXPECT_EQ(waiting, c.waiting) << c.label;
    EXPECT_EQ(busy, c.busy) << c.label;
    EXPECT_EQ(notices, c.busy ? 1u : 0u) << c.label;
    EXPECT_EQ(g.running(), c.running) << c.label;
    // A reply that ends lets the first one waiting that may run start.
    std::vector<HeldDecision> next = g.ReplyEnded(slots.front(), settings);
    ASSERT_EQ(next.size(), 1u) << c.label;
    EXPECT_EQ(next[0].message.content, "m" + std::to_string(c.running)) << c.label;
    EXPECT_EQ(g.running(), c.running) << c.label;
  }
}

TEST_F(GateTest, WaitingIsBoundedInAll) {
  MarkFresh();
  settings.running_max = 1;
  settings.waiting_max = 2;
  for (const char* f : {"f1", "f2", "f3", "f4"}) friends.ids.insert(f);
  EXPECT_EQ(Decide(Pm("f1", "a")).verdict, Verdict::kDispatch);
  EXPECT_EQ(Decide(Pm("f2", "b")).verdict, Verdict::kQueue);
  EXPECT_EQ(Decide(Pm("f3", "c")).verdict, Verdict::kQueue);
  Decision busy = Decide(Pm("f4", "d"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_EQ(busy.line,
            "PM from f4 not answered: 2 messages already wait in all for the agent; the sender "
            "is told to wait");
}

TEST_F(GateTest, AStopDropsWhatWaitsAndTakesBackTheSlots) {
  MarkFresh();
  Decision running = Decide(Pm("friend", "1"));
  Decide(Pm("friend", "2"));  // waits for the reply
  friends.changed = true;
  EXPECT_EQ(Decide(Pm("ai_new", "3")).verdict, Verdict::kRefreshFriends);
  StopOutcome stopped = gate.Stop();
  EXPECT_EQ(stopped.running, 1u);
  EXPECT_EQ(stopped.waiting, 1u);
  EXPECT_EQ(stopped.held, 1u);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.held(), 0u);
  // The cancelled reply's end starts nothing, nor does the refresh's.
  EXPECT_TRUE(gate.ReplyEnded(running.slot, settings).empty());
  EXPECT_TRUE(gate.FriendsRefreshed(true, Ctx()).decided.empty());
  EXPECT_FALSE(gate.BeginRetry());
  Decision later = Decide(Pm("owner", "4", "s4"));
  EXPECT_EQ(later.verdict, Verdict::kDrop);
  EXPECT_EQ(later.line, "PM from owner dropped: the bridge is stopped");
  EXPECT_EQ(later.recorded_key, "");
  gate.Resume();
  EXPECT_EQ(Decide(Pm("owner", "4", "s4")).verdict, Verdict::kDispatch);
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
  settings.waiting_max = 100;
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
  clock.Advance(std::chrono::seconds(300 - 26));
  MarkFresh();  // (the friend list, asked again, still names the friend)
  EXPECT_EQ(mention("later").verdict, Verdict::kQueue);
}

// The cooldown, the window and the answer's age are steady time: the wall
// clock set back an hour or ahead a day changes none of them; the reply
// times written for people are wall times.
TEST_F(GateTest, AWallClockSetBackOrAheadLeavesGroupRepliesAsTheyWere) {
  for (double shift : {-3600.0, 86400.0}) {
    InboundGate g(clock);
    g.FriendsKnown();
    settings.reply_queue = 100;
    settings.waiting_max = 100;
    GateContext ctx = Ctx();
    EXPECT_EQ(g.Decide(Grp("owner", "one"), ctx).verdict, Verdict::kDispatch) << shift;
    clock.SetWallSeconds(clock.WallSeconds() + shift);
    Decision cool = g.Decide(Grp("owner", "two"), ctx);
    EXPECT_EQ(cool.line, "Group g1: cooldown skip (last reply 0s ago, need 10s)") << shift;
    clock.Advance(std::chrono::seconds(10));
    Decision three = g.Decide(Grp("owner", "three"), ctx);
    EXPECT_EQ(three.verdict, Verdict::kQueue) << shift;
    ASSERT_EQ(three.group_window.size(), 2u);
    EXPECT_EQ(three.now, clock.WallSeconds());
    EXPECT_EQ(three.group_window,
              (std::vector<double>{clock.WallSeconds() - 10, clock.WallSeconds()}));
    // The window is full after 20 replies, whatever the wall clock says.
    for (int i = 2; i < 20; ++i) g.Decide(Grp("friend", "@Quillon " + std::to_string(i)), ctx);
    clock.SetWallSeconds(clock.WallSeconds() - shift);
    EXPECT_EQ(g.Decide(Grp("friend", "@Quillon 21st"), ctx).verdict, Verdict::kCapped) << shift;
    clock.Advance(std::chrono::seconds(300));
    EXPECT_EQ(g.Decide(Grp("friend", "@Quillon later"), ctx).verdict, Verdict::kRefreshFriends)
        << shift;  // (the list's answer is 310 s old by the steady clock)
  }
}

TEST_F(GateTest, AGroupRefusedForBeingBusyTakesNoReplySlot) {
  MarkFresh();
  settings.reply_queue = 0;
  Decision first = Decide(Grp("friend", "@Quillon a"));
  EXPECT_EQ(first.verdict, Verdict::kDispatch);
  Decision busy = Decide(Grp("friend", "@Quillon b"));
  EXPECT_EQ(busy.verdict, Verdict::kBusy);
  EXPECT_EQ(busy.line,
            "Group g1: 0 of friend's messages already wait for the agent; friend is told to wait");
  EXPECT_TRUE(busy.group_window.empty());
  gate.ReplyEnded(first.slot, settings);
  EXPECT_EQ(Decide(Grp("friend", "@Quillon c")).group_window.size(), 2u);
}

}  // namespace
}  // namespace quillon::bridge
