#include "core/bridge/reply_forwarder.h"

#include <gtest/gtest.h>

#include "core/bridge/agent_text.h"

namespace quillon::bridge {
namespace {

// "kind:type=content" per send, content as JSON.
std::vector<std::string> Render(ReplyOutbox& out) {
  std::vector<std::string> lines;
  for (const ReplySend& s : out.Take()) {
    switch (s.kind) {
      case ReplySend::Kind::kChunk:
        lines.push_back(s.chunk_type + "=" + s.content.dump());
        break;
      case ReplySend::Kind::kText:
        lines.push_back("message=" + s.content.dump());
        break;
      case ReplySend::Kind::kEnd:
        lines.push_back("end");
        break;
    }
  }
  return lines;
}

TEST(ReplyForwarderTest, StreamTurnsEveryKindOfEventIntoChunks) {
  ReplyForwarder fwd(ReplyMode::kStream);
  ReplyOutbox out;
  fwd.Start(out);
  const char* items[] = {
      R"(data: {"type": "thinking", "content": ""})",
      R"(data: {"type": "text", "content": "H\u00e9"})",
      R"(data: {"type": "text", "content": ""})",
      R"(data: {"type": "reasoning", "content": "a"})",
      R"(data: {"type": "reasoning", "content": "b"})",
      R"(data: {"type": "reasoning_end"})",
      R"(data: {"type": "reasoning_end"})",
      R"(data: {"type": "tool_start", "tool": "read_file", "args": {"path": "x"}})",
      R"(data: {"type": "tool_result", "result": "body"})",
      R"(data: {"type": "tool_result", "result": "", "ok": 0})",
      R"(data: {"type": "error"})",
      "not an event",
      "data:{\"type\": \"text\", \"content\": \"no blank\"}",
      "data: {broken",
      "data: [1, 2]",
      R"(data: {"type": "mystery"})",
      R"(data: {"type": "text", "content": "llo"})",
  };
  for (const char* item : items)
    EXPECT_EQ(fwd.Feed(item, out).kind, ReplyStep::Kind::kGoOn) << item;
  ReplyStep done = fwd.Feed(R"(data: {"type": "done"})", out);
  EXPECT_EQ(done.kind, ReplyStep::Kind::kDone);
  fwd.Finish(out);
  EXPECT_EQ(Render(out), (std::vector<std::string>{
                             R"(thinking="Quillon processing...")",
                             R"(thinking="")",
                             "text=\"H\xc3\xa9\"",
                             R"(reasoning="ab")",
                             R"(reasoning_end="")",
                             R"(tool_call={"name":"read_file","input":{"path":"x"}})",
                             R"(tool_result={"output":"body","success":true})",
                             R"(tool_result={"output":"","success":false})",
                             R"(text="\n\n[Error: Unknown error]")",
                             R"(text="llo")",
                             "end",
                         }));
  EXPECT_EQ(fwd.text(), "H\xc3\xa9llo");
}

TEST(ReplyForwarderTest, StreamKeepAliveCountsFiveSecondSteps) {
  ReplyForwarder fwd(ReplyMode::kStream);
  ReplyOutbox out;
  fwd.KeepAlive(out);
  fwd.KeepAlive(out);
  EXPECT_EQ(Render(out), (std::vector<std::string>{R"(thinking="Thinking... 5s")",
                                                   R"(thinking="Thinking... 10s")"}));
}

TEST(ReplyForwarderTest, AFailedAgentTellsThePeer) {
  ReplyForwarder stream(ReplyMode::kStream);
  ReplyOutbox out;
  stream.Feed(R"(data: {"type": "text", "content": "partial"})", out);
  stream.Fail(out);
  stream.Finish(out);
  EXPECT_EQ(Render(out),
            (std::vector<std::string>{R"(text="partial")",
                                      std::string("text=\"") + kGenericErrorText + "\"", "end"}));
  EXPECT_EQ(stream.text(), std::string("partial\n\n") + kGenericErrorText);

  ReplyForwarder group(ReplyMode::kWhole);
  group.Feed(R"(data: {"type": "text", "content": "partial"})", out);
  group.Fail(out);
  EXPECT_EQ(Render(out),
            (std::vector<std::string>{std::string("message=\"") + kGenericErrorText + "\""}));
}

struct WholeCase {
  const char* label;
  std::vector<const char*> items;
  const char* message;  // nullptr: the reply failed
  const char* warning;
};

TEST(ReplyForwarderTest, GroupGathersOneMessage) {
  const std::string long_error =
      std::string(R"(data: {"type": "error", "content": ")") + std::string(300, 'E') + "\"}";
  const std::string warning_200 = "Group reply LLM error: " + std::string(200, 'E');
  const WholeCase cases[] = {
      {"only tools",
       {R"(data: {"type": "reasoning", "content": "x"})", R"(data: {"type": "tool_start"})",
        R"(data: {"type": "done"})"},
       kNoTextReply,
       ""},
      {"error after text",
       {R"(data: {"type": "text", "content": "part"})", long_error.c_str()},
       "part",
       warning_200.c_str()},
      {"bad lines passed over",
       {"data:{\"type\": \"text\"}", "data: {bad", R"(data: {"type": "text", "content": " \n"})",
        R"(data: {"type": "text", "content": "ok"})"},
       " \nok",
       ""},
      {"blank text", {R"(data: {"type": "text", "content": " \n\u3000"})"}, kNoTextReply, ""},
      {"nothing after done",
       {R"(data: {"type": "text", "content": "a"})", R"(data: {"type": "done"})",
        R"(data: {"type": "text", "content": "b"})"},
       "a",
       ""},
      {"array event fails", {"data: [1, 2]"}, nullptr, ""},
      {"text that is no text fails", {R"(data: {"type": "text", "content": 5})"}, nullptr, ""},
  };
  for (const WholeCase& c : cases) {
    ReplyForwarder fwd(ReplyMode::kWhole);
    ReplyOutbox out;
    ReplyStep step;
    std::string warning;
    for (const char* item : c.items) {
      step = fwd.Feed(item, out);
      if (!step.warning.empty()) warning = step.warning;
      if (step.kind != ReplyStep::Kind::kGoOn) break;
    }
    EXPECT_EQ(warning, c.warning) << c.label;
    if (c.message == nullptr) {
      EXPECT_EQ(step.kind, ReplyStep::Kind::kFailed) << c.label;
      continue;
    }
    EXPECT_NE(step.kind, ReplyStep::Kind::kFailed) << c.label;
    EXPECT_EQ(fwd.Finish(out), std::string(c.message) == kNoTextReply) << c.label;
    EXPECT_EQ(Render(out), std::vector<std::string>{"message=" + JsonValue(c.message).dump()})
        << c.label;
  }
}

// A friend who may have missed part of the reply gets it whole over HTTP.
TEST(ReplyForwarderTest, WhenTheWholeReplyIsPosted) {
  const struct {
    const char* text;
    bool end_sent, text_chunk_lost, posted;
  } cases[] = {
      {"reply", true, false, false},  // everything arrived
      {"reply", false, false, true},  // the stream end failed
      {"reply", true, true, true},    // a text chunk failed, the end went through
      {"reply", false, true, true},  {"", false, true, false},  // nothing to post
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsWholeReply(c.text, c.end_sent, c.text_chunk_lost), c.posted)
        << c.end_sent << c.text_chunk_lost << c.text;
  }
}

}  // namespace
}  // namespace quillon::bridge
