// One forwarder for the agent's answer to an inbound message: it reads the
// items of the host's agent loop ("data: " + a JSON event) and turns them
// into what the network receives. A private reply is a live stream of
// chunks (thinking, text, reasoning, tool calls and results) closed by a
// stream end; a group reply is gathered and sent as one message at the
// end. Both go to a small sink; the bridge's sink sends them through the
// messaging SDK, in the order given.
//
// Safety contract: agent items are untrusted text; anything that is not a
// well-formed event is skipped (or, in a group reply, fails the reply),
// never thrown. When the agent itself fails, the peer receives the generic
// error text, not the failure's own text.
#ifndef QUILLON_CORE_BRIDGE_REPLY_FORWARDER_H_
#define QUILLON_CORE_BRIDGE_REPLY_FORWARDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"

namespace quillon::bridge {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // One chunk of a stream reply; `content` is a text, or an object for
  // "tool_call" and "tool_result".
  virtual void SendChunk(std::string_view chunk_type, JsonValue content) = 0;
  // One whole message.
  virtual void SendText(std::string text) = 0;
  // A sign of life while the agent works, `elapsed` seconds into the reply.
  virtual void KeepAlive(long elapsed) = 0;
  // The end of a stream reply.
  virtual void End() = 0;
};

// A sink that keeps what it is given, for a caller that sends it later
// (the bridge awaits each send) and for tests.
struct ReplySend {
  enum class Kind { kChunk, kText, kEnd };
  Kind kind;
  std::string chunk_type;  // chunks; "thinking" for a keep-alive
  JsonValue content;       // chunks; the text for kText
};

class ReplyOutbox final : public ReplySink {
 public:
  void SendChunk(std::string_view chunk_type, JsonValue content) override;
  void SendText(std::string text) override;
  void KeepAlive(long elapsed) override;
  void End() override;
  // What was given since the last Take, in order.
  std::vector<ReplySend> Take();

 private:
  std::vector<ReplySend> sends_;
};

enum class ReplyMode { kStream, kWhole };

// What one agent item did.
struct ReplyStep {
  enum class Kind { kGoOn, kDone, kFailed };
  Kind kind = Kind::kGoOn;
  std::string event_type;  // the event's "type" as text ("None" when it has none)
  std::string failure;     // kFailed: why
  std::string warning;     // a line to log at warning level, when any
};

class ReplyForwarder {
 public:
  explicit ReplyForwarder(ReplyMode mode) : mode_(mode) {}

  // The first chunk of a stream reply, before the agent has said anything.
  void Start(ReplySink& sink);
  // One item of the agent loop.
  ReplyStep Feed(std::string_view item, ReplySink& sink);
  // The next keep-alive (every 5 s of the reply, as the peer counts).
  void KeepAlive(ReplySink& sink);
  // The agent failed: the peer is told so (a text chunk in a stream, the
  // message of a group reply).
  void Fail(ReplySink& sink);
  // The reply is over: the stream end, or the group's one message (the
  // gathered text; kNoTextReply when that is blank). Answers true when
  // the group receives kNoTextReply.
  bool Finish(ReplySink& sink);

  // The text gathered so far (what a failed stream end posts instead).
  const std::string& text() const { return text_; }

 private:
  void FeedStream(const JsonValue& event, ReplyStep& step, ReplySink& sink);
  void FeedWhole(const JsonValue& event, ReplyStep& step);

  ReplyMode mode_;
  std::string text_;
  std::string reasoning_;
  bool reasoning_pending_ = false;
  long elapsed_ = 0;
};

// Whether a private reply is posted whole over HTTP after its stream: when
// it has text and the friend may not have received it all, because the
// stream end failed or a text chunk failed (or was not sent after an
// earlier failure).
bool NeedsWholeReply(std::string_view text, bool end_sent, bool text_chunk_lost);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_REPLY_FORWARDER_H_
