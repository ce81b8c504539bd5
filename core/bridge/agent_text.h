// What the agent and the archive read of inbound messages: the agent's
// prompts, the archived records, the group history copied from the
// network, and the texts the bridge itself sends back.
//
// Safety contract: anyone in a group can write into what the agent reads
// (the group's conversation is also the agent's history), so every group
// message there starts with a header naming its sender and the sender's
// role, and the group's instructions say to act only on the owner's and
// friends' requests. A sender name cannot forge a header: it loses the
// characters that delimit one. A stranger's private messages are archived
// apart from the conversation the agent answers in, so they never become
// agent history when the stranger is befriended later. Pure functions; no
// I/O.
#ifndef QUILLON_CORE_BRIDGE_AGENT_TEXT_H_
#define QUILLON_CORE_BRIDGE_AGENT_TEXT_H_

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"

namespace quillon::bridge {

// What a peer receives when answering its message failed (the exception
// text stays in the log: it can hold paths, commands or configuration).
inline constexpr const char* kGenericErrorText =
    "[Error] The IDE agent could not process this message.";

// What a sender receives when its conversation already has as many
// messages waiting for the agent as the bridge keeps.
inline constexpr const char* kBusyText =
    "[Busy] The IDE agent is still working on your earlier messages. Please wait for its replies, "
    "then send this "
    "one again.";

// What the group receives when the agent produced no text.
inline constexpr const char* kNoTextReply =
    "(\u5df2\u5904\u7406\uff0c\u4f46\u65e0\u6587\u672c\u56de\u590d)";

// Appended to the group's system prompt.
extern const char kGroupTrustRules[];

// Put before a line inside a group message that looks like a header, so
// only the real header at the start says who speaks.
inline constexpr std::string_view kQuotedLineMark = "(quoted) ";

enum class SenderRole { kOwner, kFriend, kOtherMember };

// "owner", "friend" or "other member".
const char* RoleName(SenderRole role);

// The group's label: its name when it has one, else the first 8
// characters of its id.
std::string GroupLabel(std::string_view group_id, std::string_view group_name);

// `text` with look-alikes of ASCII folded to it (the full-width forms
// U+FF01..U+FF5E, the other brackets, bars and colons a header could be
// forged with, the ideographic space) and invisible format characters
// (zero-width, bidirectional controls, the soft hyphen) removed.
std::string FoldLookAlikes(std::string_view text);

// A sender's name or a group's label as a header shows it: folded, with
// "[", "]", "|" and control and line-separator characters as blanks, a
// double quote or backslash escaped by a backslash, in double quotes.
std::string HeaderName(std::string_view text);

// `content` with kQuotedLineMark before each of its lines that looks like
// a header: one that starts (folded, after white space) with "[" and whose
// bracket begins with "Group" or "MIREL" or holds "From:" or "Role:", in
// any case. Line ends are those of str.splitlines().
std::string MarkHeaderLines(std::string_view content);

// "[Group: "<label>" | From: "<name>" | Role: <role>]: <content>": a group
// message as the group's conversation holds it.
std::string GroupLine(std::string_view label, std::string_view sender_name, SenderRole role,
                      std::string_view content);

// The agent's prompt for an answered group message; `label` is the group's
// name, else its whole id.
std::string GroupPrompt(std::string_view label, std::string_view sender_name, SenderRole role,
                        std::string_view content);

// The agent's prompt for a private message of the owner or a friend:
// "[MIREL Private message from "<name>" (account: <id>)]: <content>".
std::string PrivatePrompt(std::string_view sender_name, std::string_view sender,
                          std::string_view content);

// Where a private message is archived: the sender's conversation
// ("mirel_pm_" + id, which is also the agent's) for the owner and friends,
// one of its own for anyone else ("mirel_stranger_" + id). No account id
// can name the other form: every conversation of the owner and friends
// starts with "mirel_pm_", and no stranger's with it. (Strangers were once
// archived in "mirel_pm_" + id + "_stranger", which friend "<id>_stranger"
// also answers in; the bridge no longer writes there.)
inline constexpr std::string_view kPrivateArchivePrefix = "mirel_pm_";
inline constexpr std::string_view kStrangerArchivePrefix = "mirel_stranger_";
inline constexpr std::string_view kGroupArchivePrefix = "mirel_grp_";
std::string PrivateArchiveId(std::string_view sender, bool trusted);

// The conversation the agent answers a chat session of the owner or a
// friend in: "mirel_session_" + the sender's length in bytes + "_" +
// sender + "_" + session, every byte of the session outside
// [A-Za-z0-9_:-] written "%XX". The length says where the sender ends, so
// no other sender or session names it, and no account's archive or
// stranger's archive starts with this prefix. The session comes from the
// sender's own message: it cannot name a path ("/", "..") in the store.
// (Older versions ran sessions in "mirel_pm_" + sender + "_" + session,
// which is also the archive of account "<sender>_<session>".)
inline constexpr std::string_view kSessionConversationPrefix = "mirel_session_";
std::string SessionConversationId(std::string_view sender, std::string_view session);

// True for `account`'s own conversations: its private archive ("mirel_pm_"
// + account), its chat sessions (the form above) and what was archived of
// it while it was not a friend ("mirel_stranger_" + account). The older
// names ("mirel_pm_" + account + "_" + anything) are never taken: each is
// also the archive of account "<account>_<anything>".
bool IsAccountConversation(std::string_view conversation, std::string_view account);
std::string PrivateArchiveTitle(std::string_view sender_name, bool trusted);

// The local time "%Y-%m-%dT%H:%M:%S" of `now` (seconds since the epoch).
std::string LocalStamp(double now);

// A new conversation record {"id", "title", "messages": []}.
JsonValue NewConversation(std::string_view id, std::string_view title);

// The archived record of a private message: {"role": "user", "content",
// "time"}; a stranger's also carries "metadata" {"source":
// "mirel_stranger", "from_id"}, by which the budget knows it as the
// bridge's own.
JsonValue PrivateArchiveRecord(std::string_view content, std::string_view time);
JsonValue StrangerArchiveRecord(std::string_view sender, std::string_view content,
                                std::string_view time);

// The archived record of a group message that is not answered, with its
// metadata (source, from_id, group_id, mentioned, sender_name, role).
struct GroupRecordFields {
  std::string_view label, group_id, sender, sender_name, content;
  SenderRole role = SenderRole::kOtherMember;
};
JsonValue GroupArchiveRecord(const GroupRecordFields& f, std::string_view time);

// The key under which a group history text counts as already present:
// the text stripped, cut to 100 characters.
std::string HistoryKey(std::string_view text);

// One message of a group's history on the network, as the binding read it.
struct HistoryItem {
  std::string content;      // its text
  std::string sender;       // "" when it names none
  std::string sender_name;  // "" when it names none
  SenderRole role = SenderRole::kOtherMember;
};

// A history message that joins the group's conversation.
struct HistoryPick {
  std::size_t index;        // into the items
  std::string text;         // its GroupLine
  std::string sender_name;  // as the line shows it
};

// The history messages to add, walked from the newest (the end of
// `items`): blank ones, the agent's own (`own_account`, when given) and
// any whose key is in `keys` or was picked before are left out. `keys`
// holds the HistoryKey of every user message already in the conversation.
std::vector<HistoryPick> PickHistory(const std::vector<HistoryItem>& items,
                                     std::set<std::string> keys, std::string_view own_account,
                                     std::string_view label);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_AGENT_TEXT_H_
