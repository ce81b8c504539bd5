// Safety contract: see reply_forwarder.h.
#include "core/bridge/reply_forwarder.h"

#include <utility>

#include "core/bridge/agent_text.h"
#include "core/bridge/inbound_message.h"

namespace quillon::bridge {
namespace {

constexpr long kKeepAliveStep = 5;

// str() of the value json.loads would give, for the common kinds.
std::string TextForm(const JsonValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

JsonValue Member(const JsonValue& event, const char* key, const JsonValue& fallback) {
  auto it = event.find(key);
  return it == event.end() ? fallback : *it;
}

}  // namespace

void ReplyOutbox::SendChunk(std::string_view chunk_type, JsonValue content) {
  sends_.push_back({ReplySend::Kind::kChunk, std::string(chunk_type), std::move(content)});
}

void ReplyOutbox::SendText(std::string text) {
  sends_.push_back({ReplySend::Kind::kText, "", JsonValue(text)});
}

void ReplyOutbox::KeepAlive(long elapsed) {
  SendChunk("thinking", "Thinking... " + std::to_string(elapsed) + "s");
}

void ReplyOutbox::End() { sends_.push_back({ReplySend::Kind::kEnd, "", JsonValue()}); }

std::vector<ReplySend> ReplyOutbox::Take() { return std::exchange(sends_, {}); }

void ReplyForwarder::Start(ReplySink& sink) { sink.SendChunk("thinking", "Quillon processing..."); }

void ReplyForwarder::KeepAlive(ReplySink& sink) {
  elapsed_ += kKeepAliveStep;
  sink.KeepAlive(elapsed_);
}

ReplyStep ReplyForwarder::Feed(std::string_view item, ReplySink& sink) {
  ReplyStep step;
  constexpr std::string_view kPrefix = "data: ";
  if (item.substr(0, kPrefix.size()) != kPrefix) return step;
  std::optional<JsonValue> event = ParseJsonDocument(item.substr(kPrefix.size()));
  if (!event) return step;  // not JSON: passed over
  if (!event->is_object()) {
    if (mode_ == ReplyMode::kWhole) {
      step.kind = ReplyStep::Kind::kFailed;
      step.failure = "agent event is not a JSON object";
    }
    return step;
  }
  auto type = event->find("type");
  step.event_type = type == event->end() ? "None" : TextForm(*type);
  if (mode_ == ReplyMode::kStream) {
    FeedStream(*event, step, sink);
  } else {
    FeedWhole(*event, step);
  }
  return step;
}

void ReplyForwarder::FeedStream(const JsonValue& event, ReplyStep& step, ReplySink& sink) {
  const std::string& type = step.event_type;
  if (type == "done") {
    step.kind = ReplyStep::Kind::kDone;
  } else if (type == "text") {
    JsonValue content = Member(event, "content", "");
    if (!content.is_string()) {
      if (JsonTruthy(content))
        step.warning = "Failed to send stream chunk (type=text): text content is not text";
      return;
    }
    if (content.get_ref<const std::string&>().empty()) return;
    text_ += content.get_ref<const std::string&>();
    sink.SendChunk("text", std::move(content));
  } else if (type == "reasoning") {
    reasoning_ += TextForm(Member(event, "content", ""));
    reasoning_pending_ = true;
  } else if (type == "reasoning_end") {
    if (!reasoning_pending_) return;
    sink.SendChunk("reasoning", std::exchange(reasoning_, ""));
    sink.SendChunk("reasoning_end", "");
    reasoning_pending_ = false;
  } else if (type == "thinking") {
    sink.SendChunk("thinking", Member(event, "content", ""));
  } else if (type == "tool_start") {
    JsonValue call = JsonValue::object();
    call["name"] = Member(event, "tool", "");
    call["input"] = Member(event, "args", JsonValue::object());
    sink.SendChunk("tool_call", std::move(call));
  } else if (type == "tool_result") {
    JsonValue result = JsonValue::object();
    result["output"] = Member(event, "result", "");
    result["success"] = JsonTruthy(Member(event, "ok", true));
    sink.SendChunk("tool_result", std::move(result));
  } else if (type == "error") {
    sink.SendChunk("text",
                   "\n\n[Error: " + TextForm(Member(event, "content", "Unknown error")) + "]");
  }
}

void ReplyForwarder::FeedWhole(const JsonValue& event, ReplyStep& step) {
  const std::string& type = step.event_type;
  if (type == "text") {
    JsonValue content = Member(event, "content", "");
    if (!content.is_string()) {
      step.kind = ReplyStep::Kind::kFailed;
      step.failure = "text event content is not text";
      return;
    }
    text_ += content.get_ref<const std::string&>();
  } else if (type == "done") {
    step.kind = ReplyStep::Kind::kDone;
  } else if (type == "error") {
    step.kind = ReplyStep::Kind::kDone;
    step.warning = "Group reply LLM error: " +
                   std::string(Utf8Prefix(TextForm(Member(event, "content", "")), 200));
  }
}

void ReplyForwarder::Fail(ReplySink& sink) {
  if (mode_ == ReplyMode::kWhole) {
    sink.SendText(kGenericErrorText);
    return;
  }
  // Also in the gathered text: when the stream end fails, the message
  // posted instead still says that the answer broke off.
  text_ += text_.empty() ? kGenericErrorText : std::string("\n\n") + kGenericErrorText;
  sink.SendChunk("text", kGenericErrorText);
}

bool ReplyForwarder::Finish(ReplySink& sink) {
  if (mode_ == ReplyMode::kStream) {
    sink.End();
    return false;
  }
  const bool blank = StripSpace(text_).empty();
  sink.SendText(blank ? std::string(kNoTextReply) : text_);
  return blank;
}

bool NeedsWholeReply(std::string_view text, bool end_sent, bool text_chunk_lost) {
  return !text.empty() && (!end_sent || text_chunk_lost);
}

}  // namespace quillon::bridge
