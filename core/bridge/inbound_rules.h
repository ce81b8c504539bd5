// Rules of the messaging bridge's inbound handling that need no
// interpreter: whether a group message mentions the agent, the per-group
// cooldown and reply cap, and the JSON body of the HTTP fallback.
//
// Safety contract: pure functions over values; no I/O, no globals. Text
// from the network (content, mention entries) is treated as untrusted
// UTF-8: it is only searched, never decoded into something that can fail,
// and every function is total (any bytes in, a defined answer out).
#ifndef QUILLON_CORE_BRIDGE_INBOUND_RULES_H_
#define QUILLON_CORE_BRIDGE_INBOUND_RULES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::bridge {

// True when a group message addresses the agent: an entry of the
// message's mention list is the agent's name or "all" (whole entry, case
// ignored for ASCII), or the content holds "@" + the agent's name or
// "@all" as a whole word (the character after it is no letter, digit, "_"
// or "-"; ASCII case ignored). A prefix of the name ("@q", "@Quil") or a
// longer word that begins with it ("@Quillonbot") is no mention, so
// another participant's name cannot summon the agent by accident.
bool MentionsAgent(std::string_view agent_name, const std::vector<std::string>& mention_entries,
                   std::string_view content);
// Whether one entry of a mention list names the agent: its whole name or
// "all", ASCII case ignored (an empty name names nothing).
bool MentionNamesAgent(std::string_view entry, std::string_view agent_name);

// The cooldown and the sliding-window cap of group replies.
struct GroupRateLimits {
  double cooldown_sec = 10;
  double window_sec = 300;
  std::size_t max_replies = 10;            // owner messages without a mention
  std::size_t max_replies_mentioned = 20;  // messages that mention the agent
};

enum class GroupRateVerdict { kAccept, kCooldown, kCapped };

struct GroupRateDecision {
  GroupRateVerdict verdict = GroupRateVerdict::kAccept;
  double since_last = 0;       // now - last accepted (cooldown refusals)
  std::size_t cap = 0;         // the cap that applied
  std::vector<double> window;  // accepted times still inside the window
};

// Decides one group message that would be answered. `last` is the time of
// the group's last accepted message (none: never), `times` the group's
// accepted times, oldest first. The cooldown applies only to messages that
// do not mention the agent; exactly `cooldown_sec` after the last one is
// allowed. A time exactly `window_sec` old has left the window. On accept,
// the caller stores `window` plus `now` and `now` as the last time.
GroupRateDecision DecideGroupRate(double now, std::optional<double> last,
                                  const std::vector<double>& times, bool mentioned,
                                  const GroupRateLimits& limits);

// JSON string literal (quotes included) with every character outside
// printable ASCII written as a \u escape (surrogate pairs beyond the BMP),
// the way Python's json.dumps writes it by default. Bytes that are not
// valid UTF-8 become U+FFFD.
std::string JsonAsciiString(std::string_view utf8);

// {"to_id": ..., "content": ..., "msg_id": ...} on one line, members in
// this order, ", " and ": " as separators, ASCII only.
std::string FallbackMessageBody(std::string_view to_id, std::string_view content,
                                std::string_view msg_id);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_INBOUND_RULES_H_
