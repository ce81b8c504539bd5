#include "core/bridge/archive_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::bridge {
namespace {

InboundMessage Msg(bool group, const std::string& sender, const std::string& content) {
  InboundMessage m;
  m.group = group;
  m.sender = sender;
  m.sender_name = sender;
  m.content = content;
  if (group) {
    m.group_id = "g1";
    m.group_name = "Team";
  }
  return m;
}

std::vector<ArchiveEntry> Batch(bool group, int n, std::size_t size = 10) {
  std::vector<ArchiveEntry> out;
  for (int i = 0; i < n; ++i) {
    InboundMessage m = Msg(group, "ai_x", "b" + std::to_string(i));
    out.push_back(group ? GroupArchive(m, SenderRole::kOtherMember, 0)
                        : PrivateArchive(m, false, 0));
    out.back().bytes = size;
  }
  return out;
}

TEST(ArchiveBookTest, EachMessageIsHandedBackAsOneWholeRecord) {
  ArchiveEntry friend_pm = PrivateArchive(Msg(false, "ai_f", "hi"), true, 0);
  EXPECT_EQ(friend_pm.kind, ArchiveKind::kTrusted);
  EXPECT_EQ(friend_pm.conversation, "mirel_pm_ai_f");
  EXPECT_EQ(friend_pm.title, "MIREL: ai_f");
  EXPECT_EQ(friend_pm.record["content"], "hi");
  ArchiveEntry stranger = PrivateArchive(Msg(false, "ai_x", "hi"), false, 0);
  EXPECT_EQ(stranger.kind, ArchiveKind::kStranger);
  EXPECT_EQ(stranger.conversation, "mirel_stranger_ai_x");
  EXPECT_EQ(stranger.title, "MIREL (not a friend): ai_x");
  EXPECT_EQ(stranger.record["metadata"]["source"], "mirel_stranger");
  EXPECT_TRUE(IsStrangerRecordOf(stranger.record, "ai_x"));
  EXPECT_FALSE(IsStrangerRecordOf(stranger.record, "ai_y"));
  EXPECT_FALSE(IsStrangerRecordOf(friend_pm.record, "ai_f"));
  EXPECT_FALSE(friend_pm.record.contains("metadata"));
  ArchiveEntry group = GroupArchive(Msg(true, "ai_x", "hi"), SenderRole::kOtherMember, 0);
  EXPECT_EQ(group.conversation, "mirel_grp_g1");
  EXPECT_EQ(group.title, "MIREL Group: Team");
  EXPECT_EQ(group.record["content"], R"([Group: "Team" | From: "ai_x" | Role: other member]: hi)");
  EXPECT_EQ(group.bytes, group.record.dump().size());
  EXPECT_TRUE(MeasureStored(ArchiveKind::kGroup, group.record).counted);
  EXPECT_TRUE(MeasureStored(ArchiveKind::kGroup, group.record).other);
  EXPECT_FALSE(ClassifyStored(ArchiveKind::kGroup, true, "mirel_pm", "friend").counted);
  EXPECT_FALSE(ClassifyStored(ArchiveKind::kGroup, true, "mirel_group", "friend").other);
  EXPECT_FALSE(ClassifyStored(ArchiveKind::kGroup, true, "mirel_group", "owner").other);
  EXPECT_TRUE(ClassifyStored(ArchiveKind::kGroup, true, "mirel_group", "").other);
  EXPECT_FALSE(MeasureStored(ArchiveKind::kTrusted, friend_pm.record).counted);
  // A stranger's conversation counts only the bridge's stranger records.
  EXPECT_FALSE(MeasureStored(ArchiveKind::kStranger, friend_pm.record).counted);

  HistoryItem item{"old words", "ai_y", "Yan", SenderRole::kFriend};
  HistoryPick pick{0, "", "Yan"};
  const JsonValue stamp = 1700000000;
  ArchiveEntry copied = HistoryArchive("g1", "Team", item, pick, &stamp, 0);
  EXPECT_EQ(copied.record["time"], 1700000000);
  EXPECT_EQ(copied.record["metadata"]["lazy_loaded"], true);
  EXPECT_EQ(copied.record["metadata"]["role"], "friend");
}

TEST(ArchiveBookTest, AStrangersLongMessageIsCutAtACharacter) {
  std::string text = "xy";
  while (text.size() < kArchiveContentBytes + 10) text += "\xe4\xbd\xa0";
  ArchiveEntry e = PrivateArchive(Msg(false, "ai_x", text), false, 0);
  const std::string kept = e.record["content"];
  const std::size_t note = kept.find("\n[");
  ASSERT_NE(note, std::string::npos);
  EXPECT_LT(note, kArchiveContentBytes);
  EXPECT_EQ(kept.substr(0, note), text.substr(0, note));
  EXPECT_EQ((note - 2) % 3, 0u);  // whole characters only
  EXPECT_EQ(kept.substr(note),
            "\n[" + std::to_string(text.size() - note) + " more bytes not kept]");
  // The owner's and friends' words are kept whole.
  EXPECT_EQ(PrivateArchive(Msg(false, "ai_f", text), true, 0).record["content"], text);
}

// A conversation's archived records stay within its budget: the newest
// that fit are kept, stored ones and new ones alike; what the bridge did
// not write (the agent's turns in a group) is neither counted nor dropped.
struct PlanCase {
  const char* label;
  ArchiveKind kind;
  int stored_archived;  // archived records already stored (oldest first)
  int batch;            // new records
  std::size_t max_messages;
  std::vector<std::size_t> drop, append;
};

TEST(ArchiveBookTest, PlansKeepTheNewestWithinBudget) {
  const PlanCase cases[] = {
      {"room for all", ArchiveKind::kStranger, 2, 2, 5, {}, {0, 1}},
      {"oldest stored go first", ArchiveKind::kStranger, 4, 2, 5, {0}, {0, 1}},
      {"a batch larger than the budget keeps its newest",
       ArchiveKind::kStranger,
       3,
       6,
       4,
       {0, 1, 2},
       {2, 3, 4, 5}},
      {"agent turns in a group stay", ArchiveKind::kGroup, 3, 1, 2, {1, 3}, {0}},
  };
  for (const PlanCase& c : cases) {
    std::vector<StoredRecord> stored;
    for (int i = 0; i < c.stored_archived; ++i) {
      if (c.kind == ArchiveKind::kGroup) {
        // An agent turn before each archived record.
        stored.push_back(MeasureStored(c.kind, JsonValue{{"role", "assistant"}, {"content", "t"}}));
        stored.push_back(MeasureStored(c.kind, Batch(true, 1)[0].record));
      } else {
        stored.push_back(MeasureStored(c.kind, Batch(false, 1)[0].record));
      }
    }
    ArchivePlan plan = PlanArchive(stored, Batch(c.kind == ArchiveKind::kGroup, c.batch),
                                   {1 << 20, c.max_messages, 1 << 20});
    EXPECT_EQ(plan.drop, c.drop) << c.label;
    EXPECT_EQ(plan.append, c.append) << c.label;
    EXPECT_LE(plan.messages, c.max_messages) << c.label;
  }
}

TEST(ArchiveBookTest, PlansKeepWithinTheByteBudget) {
  std::vector<ArchiveEntry> batch = Batch(false, 10, 100);
  ArchivePlan plan = PlanArchive({}, batch, {350, 100, 1 << 20});
  EXPECT_EQ(plan.append, (std::vector<std::size_t>{7, 8, 9}));
  EXPECT_EQ(plan.bytes, 300u);
  EXPECT_TRUE(PlanArchive({}, batch, {0, 100, 1 << 20}).append.empty());
  // A stored record is measured as its JSON text.
  const JsonValue record = batch[0].record;
  EXPECT_EQ(MeasureStored(ArchiveKind::kStranger, record).bytes, record.dump().size());
  EXPECT_FALSE(MeasureStored(ArchiveKind::kGroup, record).counted);  // no group metadata
  EXPECT_FALSE(MeasureStored(ArchiveKind::kStranger, JsonValue("text")).counted);
}

TEST(ArchiveBookTest, WaitingRecordsAreBatchedPerConversationAndBounded) {
  ArchiveBook book;
  ArchiveEntry a = Batch(false, 1)[0];
  ArchiveEntry g = Batch(true, 1)[0];
  book.Add(a);
  book.Add(g);
  book.Add(a);
  std::optional<ArchiveBatch> first = book.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->conversation, "mirel_stranger_ai_x");
  EXPECT_EQ(first->entries.size(), 2u);
  EXPECT_EQ(book.Next()->conversation, "mirel_grp_g1");
  EXPECT_FALSE(book.Next());

  std::size_t dropped = 0;
  for (std::size_t i = 0; i < kArchivePendingMessages + 5; ++i) dropped += book.Add(a).size();
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(book.pending(), kArchivePendingMessages);
  ArchiveEntry big = a;
  big.bytes = kArchivePendingBytes / 2 + 1;
  // Past the bytes the oldest go, down to the newest alone.
  EXPECT_EQ(book.Add(big).size() + book.Add(big).size(), kArchivePendingMessages + 1);
  EXPECT_EQ(book.pending(), 1u);
  // The title kept beside a record counts too (a stranger's names it).
  ArchiveBook titled;
  InboundMessage named = Msg(false, "ai_n", "hi");
  named.sender_name = std::string(kArchivePendingBytes / 2, 'n');
  const ArchiveEntry long_title = PrivateArchive(named, false, 0);
  EXPECT_LT(long_title.bytes, 1024u);
  EXPECT_TRUE(titled.Add(long_title).empty());
  EXPECT_EQ(titled.Add(long_title).size(), 1u);
  EXPECT_EQ(titled.pending(), 1u);
}

// In a group, other members' records go first: the owner's and friends'
// lines go only by the conversation's own count and size.
TEST(ArchiveBookTest, AGroupDropsOtherMembersRecordsFirst) {
  auto line = [](SenderRole role, const char* who) {
    InboundMessage m = Msg(true, who, "words");
    ArchiveEntry e = GroupArchive(m, role, 0);
    e.bytes = 10;
    return e;
  };
  std::vector<StoredRecord> stored = {
      MeasureStored(ArchiveKind::kGroup, line(SenderRole::kFriend, "ai_f").record),  // 0
      MeasureStored(ArchiveKind::kGroup, line(SenderRole::kOtherMember, "ai_s").record),
      MeasureStored(ArchiveKind::kGroup, line(SenderRole::kOwner, "ai_o").record),  // 2
      MeasureStored(ArchiveKind::kGroup, line(SenderRole::kOtherMember, "ai_s").record),
  };
  for (StoredRecord& r : stored) r.bytes = 10;
  std::vector<ArchiveEntry> flood;
  flood.reserve(5);
  for (int i = 0; i < 5; ++i) flood.push_back(line(SenderRole::kOtherMember, "ai_s"));
  // Room for four: both trusted lines stay, the two newest strangers' join them.
  ArchivePlan plan = PlanArchive(stored, flood, {1 << 20, 4, 1 << 20});
  EXPECT_EQ(plan.drop, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(plan.append, (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(plan.others, 2u);
  EXPECT_EQ(plan.others_bytes, 20u);
  // A cut of other members' bytes to none leaves the trusted lines.
  plan = PlanArchive(stored, {}, {1 << 20, 200, 0});
  EXPECT_EQ(plan.drop, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(plan.messages, 2u);
  // Trusted lines past the conversation's own count go, oldest first.
  plan = PlanArchive(stored, {line(SenderRole::kFriend, "ai_f")}, {1 << 20, 2, 1 << 20});
  EXPECT_EQ(plan.drop, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(plan.append, (std::vector<std::size_t>{0}));
}

TEST(ArchiveBookTest, StrangersAndGroupsHaveTotalsOfTheirOwn) {
  ArchiveBook book;
  EXPECT_TRUE(book.Written("mirel_grp_g1", ArchiveKind::kGroup, 1, 10).empty());
  for (std::size_t i = 0; i < kArchiveStrangerConversationsMax; ++i) {
    EXPECT_TRUE(
        book.Written("mirel_stranger_" + std::to_string(i), ArchiveKind::kStranger, 1, 10).empty());
  }
  // A stranger past the count removes the least recently written stranger,
  // never the group written before them all.
  std::vector<ArchiveEviction> out =
      book.Written("mirel_stranger_new", ArchiveKind::kStranger, 1, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].conversation, "mirel_stranger_0");
  EXPECT_TRUE(out[0].remove);
  EXPECT_EQ(book.ledger_size(ArchiveKind::kStranger), kArchiveStrangerConversationsMax);
  EXPECT_EQ(book.ledger_size(ArchiveKind::kGroup), 1u);
  // The trusted never enter the ledger; a group without other members'
  // records leaves it.
  EXPECT_TRUE(book.Written("mirel_pm_f", ArchiveKind::kTrusted, 1, 10).empty());
  EXPECT_TRUE(book.Written("mirel_grp_g1", ArchiveKind::kGroup, 0, 0).empty());
  EXPECT_EQ(book.ledger_size(), kArchiveStrangerConversationsMax);

  ArchiveBook bytes;
  const std::size_t quarter = kArchiveGroupOthersBytesTotal / 4;
  bytes.Written("mirel_grp_1", ArchiveKind::kGroup, 1, quarter);
  bytes.Written("mirel_stranger_a", ArchiveKind::kStranger, 1, kArchiveStrangerBytesTotal);
  bytes.Written("mirel_grp_2", ArchiveKind::kGroup, 1, quarter);
  bytes.Written("mirel_grp_3", ArchiveKind::kGroup, 1, quarter);
  bytes.Written("mirel_grp_4", ArchiveKind::kGroup, 1, quarter);
  out = bytes.Written("mirel_grp_2", ArchiveKind::kGroup, 1, quarter + 100);  // written again
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].conversation, "mirel_grp_1");  // it keeps the rest of other members' records
  EXPECT_FALSE(out[0].remove);
  EXPECT_EQ(out[0].keep_bytes, quarter - 100);
  EXPECT_EQ(bytes.ledger_bytes(ArchiveKind::kGroup), kArchiveGroupOthersBytesTotal);
  EXPECT_EQ(bytes.ledger_bytes(ArchiveKind::kStranger), kArchiveStrangerBytesTotal);
}

TEST(ArchiveBookTest, TheLedgerIsReadBackWithOnlyTheBridgesOwnIds) {
  ArchiveBook book;
  book.Written("mirel_stranger_old", ArchiveKind::kStranger, 2, 20);
  book.Written("mirel_grp_g1", ArchiveKind::kGroup, 3, 30);
  const std::string text = book.LedgerText();
  EXPECT_EQ(text, R"({"conversations":[["mirel_stranger_old","stranger",2,20],)"
                  R"(["mirel_grp_g1","group",3,30]]})");
  ArchiveBook again;
  EXPECT_EQ(again.LoadLedger(text), 0u);
  EXPECT_EQ(again.LoadLedger("not json"), 0u);
  // Rows naming what the bridge does not archive in (a friend's, the older
  // strangers' name a friend may also have, anyone's own) are passed over.
  EXPECT_EQ(again.LoadLedger(R"({"conversations":[["x","other",1,1],[1,2,3,4],)"
                             R"(["mirel_pm_ai_friend","stranger",1,1],)"
                             R"(["user_own_notes","stranger",1,1],)"
                             R"(["mirel_pm_ai_q_stranger","stranger",1,1],)"
                             R"(["mirel_stranger_","stranger",1,1],)"
                             R"(["mirel_stranger_ai_g","group",1,1],)"
                             R"(["mirel_grp_x","stranger",1,1],)"
                             R"(["mirel_stranger_big","stranger",1,99999999999]]})"),
            8u);
  EXPECT_EQ(again.ledger_size(), 3u);
  EXPECT_EQ(again.ledger_bytes(), 50u + kArchiveBytesPerConversation);
  // Least recently written first, as before the restart.
  for (std::size_t i = 0; i + 2 < kArchiveStrangerConversationsMax; ++i)
    again.Written("mirel_stranger_n" + std::to_string(i), ArchiveKind::kStranger, 1, 1);
  std::vector<ArchiveEviction> out =
      again.Written("mirel_stranger_last", ArchiveKind::kStranger, 1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].conversation, "mirel_stranger_old");
}

TEST(ConversationIdTest, AnIdTheStoreCannotNameIsRefusedAndNamedBoundedly) {
  struct Case {
    std::size_t bytes;
    const char* problem;
  };
  const Case cases[] = {
      {250, ""},
      {251, "its id is 251 bytes, more than the conversation store's file names hold (250)"},
      {309, "its id is 309 bytes, more than the conversation store's file names hold (250)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConversationIdProblem(std::string(c.bytes, 'x')), c.problem) << c.bytes;
  }
  EXPECT_EQ(ConversationLabel(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(ConversationLabel(std::string(97, 'a')), std::string(64, 'a') + "... (97 bytes)");
  // Cut at a whole character.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(ConversationLabel(wide), wide.substr(0, 128) + "... (140 bytes)");
}

}  // namespace
}  // namespace quillon::bridge
