#include "core/bridge/inbound_message.h"

#include <gtest/gtest.h>

namespace quillon::bridge {
namespace {

InboundMessage Read(const char* json, bool group = false) {
  Result<InboundMessage> m = ReadInbound(JsonValue::parse(json), group, "Quillon");
  EXPECT_TRUE(m.ok()) << json << ": " << m.status().message();
  return m.ok() ? *m : InboundMessage();
}

struct PrivateCase {
  const char* payload;
  const char* sender;
  bool top_level;
  const char* name;
  const char* content;
  const char* id_key;
  const char* window;
  const char* problem;
};

TEST(ReadInboundTest, PrivateFieldsTakeTheFirstFilledKey) {
  const PrivateCase cases[] = {
      {R"({"from": "a", "content": "x", "id": "m2", "data": {"id": "m1"}})", "a", true, "a", "x",
       "tm1", "", ""},
      {R"({"fromId": "a", "from": "", "text": "t"})", "a", true, "a", "t", "", "", ""},
      {R"({"content": "x", "data": {"from_id": "n", "senderName": "Nora"}})", "n", false, "Nora",
       "x", "", "", ""},
      {R"({"from": "a", "data": {"text": "nested text is not read"}})", "a", true, "a", "", "", "",
       ""},
      {R"({"from": "a", "content": "x", "senderName": "Top", "data": {"sender_name": "Inner"}})",
       "a", true, "Inner", "x", "", "", ""},
      {R"({"from": "a", "content": "x", "timestamp": 12345000})", "a", true, "a", "x", "", "1234",
       ""},
      {R"({"from": "a", "content": "x", "timestamp": 12345.9})", "a", true, "a", "x", "", "1", ""},
      {R"({"from": "a", "content": "x", "timestamp": "12345000"})", "a", true, "a", "x", "", "",
       ""},
      {R"({"from": "a", "content": "x", "timestamp": -5, "data": {"timestamp": 99999}})", "a", true,
       "a", "x", "", "", ""},
      {R"({"from": "a", "content": "x", "timestamp": 0, "data": {"timestamp": 99999}})", "a", true,
       "a", "x", "", "9", ""},
      {R"({"from": "a", "content": "x", "timestamp": true})", "a", true, "a", "x", "", "0", ""},
      {R"({"from": "a", "content": "x", "id": 5})", "a", true, "a", "x", "i5", "", ""},
      {R"({"from": "a", "content": "x", "id": 1.5})", "a", true, "a", "x", "f1.5", "", ""},
      {R"({"from": "a", "content": "x", "messageId": true})", "a", true, "a", "x", "i1", "", ""},
      {R"({"content": "x", "id": "m9"})", "None", false, "unknown", "x", "tm9", "",
       "Argument 'from_id' has incorrect type (expected str, got NoneType)"},
      {R"({"from": 7, "content": ["x"]})", "7", true, "7", "[\"x\"]", "", "",
       "Argument 'from_id' has incorrect type (expected str, got int)"},
      {R"({"from": "a", "content": {"k": 1}})", "a", true, "a", "{\"k\":1}", "", "",
       "Argument 'content' has incorrect type (expected str, got dict)"},
      {R"({"from": "a", "content": "x", "id": {"k": 1}})", "a", true, "a", "x", "", "",
       "Argument 'msg_id' has incorrect type (expected str or number, got dict)"},
      {R"({"from": "a", "content": "x", "chat_session_id": 3})", "a", true, "a", "x", "", "",
       "Argument 'chat_session_id' has incorrect type (expected str, got int)"},
  };
  for (const PrivateCase& c : cases) {
    InboundMessage m = Read(c.payload);
    EXPECT_EQ(m.sender, c.sender) << c.payload;
    EXPECT_EQ(m.sender_top_level, c.top_level) << c.payload;
    EXPECT_EQ(m.sender_name, c.name) << c.payload;
    EXPECT_EQ(m.content, c.content) << c.payload;
    EXPECT_EQ(m.id_key, c.id_key) << c.payload;
    EXPECT_EQ(m.time_window, c.window) << c.payload;
    EXPECT_EQ(m.problem, c.problem) << c.payload;
  }
}

TEST(ReadInboundTest, TypesAndSessions) {
  EXPECT_TRUE(Read(R"({"from": "a", "content": "x", "data": {"msg_type": "system"}})").system);
  EXPECT_FALSE(Read(R"({"from": "a", "content": "x", "msgType": "System"})").system);
  EXPECT_EQ(Read(R"({"from": "a", "content": "x", "data": {"chatSessionId": "s1"}})").chat_session,
            "s1");
  EXPECT_FALSE(Read(R"({"from": "a", "content": 0})").content_filled);
  EXPECT_FALSE(
      Read(R"({"from": "", "content": "x"})").sender_is_text);  // the last key, as found: none
  EXPECT_TRUE(Read(R"({"content": "x", "data": {"fromId": ""}})").sender_is_text);
}

TEST(ReadInboundTest, ValuesJsonCannotHold) {
  JsonValue payload = JsonValue::parse(R"({"from": "a", "id": "m1"})");
  payload["content"] = {{kForeignType, "bytes"}, {"truthy", true}, {"text", "b'x'"}};
  payload["timestamp"] = {
      {kForeignType, "int"}, {"truthy", true}, {"text", "123456789012345678901234"}};
  Result<InboundMessage> m = ReadInbound(payload, false, "Quillon");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->problem, "Argument 'content' has incorrect type (expected str, got bytes)");
  payload.erase("id");
  EXPECT_EQ(ReadInbound(payload, false, "Quillon")->time_window, "12345678901234567890");
  payload["content"]["truthy"] = false;
  EXPECT_FALSE(ReadInbound(payload, false, "Quillon")->content_filled);
}

TEST(ReadInboundTest, DataThatIsNotAnObjectRefusesThePayload) {
  Result<InboundMessage> m =
      ReadInbound(JsonValue::parse(R"({"from": "a", "content": "x", "data": [1]})"), false, "Q");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "Argument 'data' has incorrect type (expected dict, got list)");
  EXPECT_TRUE(ReadInbound(JsonValue::parse(R"({"from": "a", "data": ""})"), false, "Q").ok());
  EXPECT_TRUE(ReadInbound(JsonValue::parse("[1, 2]"), false, "Q")
                  .ok());  // nothing to read: an empty message
}

TEST(ReadInboundTest, GroupFields) {
  InboundMessage m =
      Read(R"({"fromId": "a", "group_id": "g_1", "content": "hi", "mentions": ["Quillon", 5],
                              "data": {"groupId": "g_2", "groupName": "Team"}})",
           true);
  EXPECT_EQ(m.group_id, "g_1");
  EXPECT_EQ(m.group_name, "Team");
  EXPECT_EQ(m.mentions, (std::vector<std::string>{"Quillon"}));
  InboundMessage nameless =
      Read(R"({"from": "a", "content": "hi", "data": {"group_id": "g_9", "mentions": "bob, all"}})",
           true);
  EXPECT_EQ(nameless.group_name, "g_9");
  EXPECT_EQ(nameless.mentions, (std::vector<std::string>{"all"}));
  EXPECT_EQ(Read(R"({"from": "a", "content": "hi"})", true).problem,
            "Argument 'group_id' has incorrect type (expected str, got NoneType)");
}

// A mention list of any length keeps only the entries that name the
// agent, each once, whatever came between them.
TEST(ReadInboundTest, AMentionListKeepsOnlyWhatNamesTheAgent) {
  struct Case {
    const char* name;
    JsonValue mentions;
    std::vector<std::string> kept;
  };
  JsonValue crowd = JsonValue::array();
  for (int i = 0; i < 100000; ++i) crowd.push_back("member_" + std::to_string(i));
  JsonValue named = crowd;
  named.push_back("QUILLON");
  named.push_back("quillon");
  named.push_back("All");
  named.push_back("all");
  std::string text(300000, ',');
  text += " quillon,  bob,\tALL\nquillon";
  const Case cases[] = {
      {"a crowd", crowd, {}},
      {"the agent and all among a crowd, in any case, twice", named, {"QUILLON", "All"}},
      {"a text of names", text, {"quillon", "ALL"}},
      {"a prefix or a longer word", JsonValue::array({"Quil", "Quillonbot", "@Quillon"}), {}},
  };
  for (const Case& c : cases) {
    JsonValue payload = {{"from", "a"}, {"groupId", "g"}, {"content", "hi"}};
    payload["mentions"] = c.mentions;
    Result<InboundMessage> m = ReadInbound(payload, true, "Quillon");
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m->mentions, c.kept) << c.name;
    EXPECT_LT(MessageBytes(*m), 64u) << c.name;
  }
}

// An id past kMessageIdBytes is refused and not kept, of any type; one
// at the bound is read as before.
TEST(ReadInboundTest, AMessageIdPastItsBoundRefusesTheMessage) {
  struct Case {
    JsonValue id;
    std::string id_key;
    std::string refusal;
  };
  const std::string at_bound(kMessageIdBytes, 'x');
  const std::string past(1024 * 1024, 'x');
  JsonValue foreign_int = {
      {kForeignType, "int"}, {"truthy", true}, {"text", std::string(300, '7')}};
  const Case cases[] = {
      {at_bound, "t" + at_bound, ""},
      {past, "", "its message id is 1048576 bytes, more than a message id may have (256)"},
      {foreign_int, "", "its message id is 300 bytes, more than a message id may have (256)"},
  };
  for (const Case& c : cases) {
    for (bool group : {false, true}) {
      JsonValue payload = {
          {"from", "a"}, {"groupId", "g"}, {"content", "hi"}, {"timestamp", 170000}};
      payload["data"] = {{"id", c.id}};
      Result<InboundMessage> m = ReadInbound(payload, group, "Quillon");
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->id_key, c.id_key);
      EXPECT_EQ(m->refusal, c.refusal);
      EXPECT_LT(MessageBytes(*m), 2 * kMessageIdBytes + 128);
      // No fingerprint stands in for a refused id.
      EXPECT_EQ(DedupeKey(*m), c.id_key);
    }
  }
}

// The key of a numeric id is read back as its number later: an id whose
// text form is no number of its kind (a whole number too long to write
// out, a payload spelling out a foreign value itself) is refused, nothing
// kept of it; every form the interpreter or JSON writes is kept.
TEST(ReadInboundTest, AnIdThatCannotBeReadBackIsRefused) {
  struct Case {
    JsonValue id;
    std::string id_key;
  };
  auto foreign = [](const char* type, const char* text) {
    return JsonValue{{kForeignType, type}, {"truthy", true}, {"text", text}};
  };
  const Case cases[] = {
      {foreign("int", "<unprintable>"), ""},
      {foreign("int", "12a"), ""},
      {foreign("int", "-"), ""},
      {foreign("int", " 12"), ""},
      {foreign("float", "<unprintable>"), ""},
      {foreign("float", "1.5.2"), ""},
      {foreign("float", "1e"), ""},
      {foreign("int", "-123456789012345678901234567890"), "i-123456789012345678901234567890"},
      {foreign("float", "inf"), "finf"},
      {foreign("float", "-inf"), "f-inf"},
      {foreign("float", "nan"), "fnan"},
      {JsonValue(1e16), "f1e+16"},
      {JsonValue(-1.5), "f-1.5"},
      {JsonValue(5e-324), "f5e-324"},
      {JsonValue(-42), "i-42"},
      {JsonValue("<unprintable>"), "t<unprintable>"},
  };
  for (const Case& c : cases) {
    JsonValue payload = {{"from", "a"}, {"content", "hi"}, {"timestamp", 170000}};
    payload["id"] = c.id;
    Result<InboundMessage> m = ReadInbound(payload, false, "Quillon");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->id_key, c.id_key) << c.id.dump();
    EXPECT_EQ(m->refusal, c.id_key.empty() ? "its message id cannot be read as text" : "")
        << c.id.dump();
    EXPECT_EQ(DedupeKey(*m), c.id_key) << c.id.dump();
  }
}

// A name past kNameBytes is cut at the start of a character.
TEST(ReadInboundTest, NamesAreCutAtTheirBound) {
  const std::string long_name = std::string(kNameBytes - 1, 'n') + "\xC3\xA9" + "tail";
  JsonValue payload = {{"from", "a"}, {"groupId", "g"}, {"content", "hi"}};
  payload["data"] = {{"sender_name", long_name}, {"group_name", std::string(kNameBytes, 'g')}};
  Result<InboundMessage> m = ReadInbound(payload, true, "Quillon");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->sender_name, std::string(kNameBytes - 1, 'n'));
  EXPECT_EQ(m->group_name, std::string(kNameBytes, 'g'));
  payload["data"]["group_name"] = std::string(kNameBytes + 1, 'g');
  EXPECT_EQ(ReadInbound(payload, true, "Quillon")->group_name.size(), kNameBytes);
}

TEST(ReadInboundTest, KeysAndConversations) {
  InboundMessage m = Read(R"({"from": "a", "content": "hello", "timestamp": 170000})");
  EXPECT_EQ(DedupeKey(m), "tpm_a_hello_17");
  m.chat_session = "pm:a:cs_0123456789ab";
  EXPECT_EQ(AgentConversation(m), "mirel_session_1_a_pm:a:cs_0123456789ab");
  m.chat_session.clear();
  EXPECT_EQ(AgentConversation(m), "mirel_pm_a");
  InboundMessage g =
      Read(R"({"from": "a", "groupId": "g", "content": "hi", "timestamp": 12349999})", true);
  EXPECT_EQ(DedupeKey(g), "tgrp_g_a_hi_1234");
  EXPECT_EQ(AgentConversation(g), "mirel_grp_g");
}

}  // namespace
}  // namespace quillon::bridge
