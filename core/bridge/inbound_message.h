// One message from the messaging network as the bridge reads it: the
// binding's payload reader fills this once per delivered payload, and
// every rule after it (the gate, the archive, the agent's prompt) works on
// these fields only, never on the payload again.
//
// Safety contract: every text here is valid UTF-8 (the binding replaces
// what cannot be encoded, such as a lone surrogate, with U+FFFD). Values
// that are not texts where a text belongs are kept in their text form and
// named in `problem`, so the message can still be filtered and
// de-duplicated before it is refused. Anyone on the network can send a
// message, and the bridge keeps some for a while (waiting for the friend
// list, as seen keys): of the fields that are no text for anyone to read,
// the message id is refused past kMessageIdBytes (`refusal` says so, and
// the id is not kept), of the mention list only the entries that name
// the agent are kept, each once, and a sender's or group's name is cut at
// kNameBytes (at a character), so none grows with what was sent.
#ifndef QUILLON_CORE_BRIDGE_INBOUND_MESSAGE_H_
#define QUILLON_CORE_BRIDGE_INBOUND_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"
#include "core/base/status.h"

namespace quillon::bridge {

struct InboundMessage {
  bool group = false;
  bool system = false;  // message type "system"

  std::string sender;           // the sender's account id (text form)
  bool sender_filled = false;   // a sender id was given at all
  bool sender_is_text = false;  // ... and it is a text
  bool sender_top_level =
      false;  // it is the network's own "from"/"fromId", not one nested in "data"
  std::string sender_name;

  std::string content;
  bool content_filled = false;
  // Bytes of the content that were not kept after `content` (its head): a
  // message too large to hold while the friend list is asked keeps only
  // what its archive would keep. 0 for a whole message.
  std::size_t content_left_out = 0;

  std::string group_id;      // groups
  std::string group_name;    // groups: the name, else the id, else ""
  std::string chat_session;  // private: the chat session id, "" when none

  // The message id as a de-duplication key ("" when none): "t" + text,
  // "i" + integer, "f" + float, so a number and a text of the same digits
  // stay different entries. `id_text` is the id as log lines show it.
  std::string id_key;
  std::string id_text;
  // The 10-second window of a positive numeric time stamp in milliseconds
  // (integer part divided by 10000), "" when there is none.
  std::string time_window;

  // Groups: the mention list's text entries that name the agent (its
  // name or "all", ASCII case ignored), each once: at most two.
  std::vector<std::string> mentions;

  // Why the message cannot be handed on (a field of the wrong type), ""
  // when it is well-formed.
  std::string problem;
  // Why it is refused before it is looked at further (a field past its
  // size: the message id), "" when it is not.
  std::string refusal;
};

// The longest sender or group name kept: a longer one is cut at a
// character (names are shown, in titles and prompts, never matched).
inline constexpr std::size_t kNameBytes = 1024;

// The longest message id kept: a longer one refuses its message (a
// network's ids are a few dozen bytes; a longer one would only cost memory
// in every place that remembers it).
inline constexpr std::size_t kMessageIdBytes = 256;

// The bytes of the message's texts, every field counted (what holding the
// message costs, apart from the fixed size of its record).
std::size_t MessageBytes(const InboundMessage& m);

// A payload as the reader takes it: the SDK's dictionary as JSON, its
// texts valid UTF-8. A value that JSON cannot hold (bytes, a number too
// large, an object of the SDK's own) is an object with the member
// kForeignType (its type's name), "truthy" (its truth value) and "text"
// (its text form).
inline constexpr const char* kForeignType = "\x01type";

// The keys the reader looks at, at the top level and inside "data" (a
// payload needs no other member).
const std::vector<std::string>& PayloadKeys();

// Reads one private or group message by the first-filled rule over each
// field's keys. Fails only when "data" is filled but not an object;
// fields of the wrong type are named in the message's `problem`, an id
// past kMessageIdBytes in its `refusal`. `agent_name`: whose mentions the
// mention list is searched for.
Result<InboundMessage> ReadInbound(const JsonValue& payload, bool group,
                                   std::string_view agent_name);

// The key that stops a second copy: the message id, else (with a time
// stamp) the fingerprint of sender, group, content and window; "" when the
// message has neither.
std::string DedupeKey(const InboundMessage& m);

// The host conversation the agent answers in: "mirel_grp_" + group id, or
// "mirel_pm_" + sender, or the chat session's own conversation
// (SessionConversationId of agent_text.h) when there is one.
std::string AgentConversation(const InboundMessage& m);

// The code point of the UTF-8 sequence at `s[i]` and its length in bytes
// (for text that is valid UTF-8; a byte that starts no complete sequence
// reads as U+FFFD, one byte long).
uint32_t CodePointAt(std::string_view s, std::size_t i, std::size_t& len);

// The first `n` characters (code points) of UTF-8 text.
std::string_view Utf8Prefix(std::string_view text, std::size_t n);

// `bytes` with every sequence that is not UTF-8 (an encoded surrogate
// among them) replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// str.strip() of the interpreter: white space (Unicode's, not only
// ASCII's) removed at both ends.
std::string_view StripSpace(std::string_view text);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_INBOUND_MESSAGE_H_
