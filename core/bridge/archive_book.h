// What the bridge keeps of inbound messages in the host's conversations,
// and within which budgets. The gate makes each whole record (with its
// conversation and title); the owner's and friends' private messages are
// stored in the conversation the agent answers in, and everything else
// (strangers' private messages, a group's messages that are not answered,
// a group's copied history) waits here for a batched write that keeps each
// conversation, and all of them together, within budget.
//
// Safety contract: anyone on the network can make the bridge archive, so
// every buffer is bounded and past a budget the oldest goes first: one
// record's content (kArchiveContentBytes, cut at a character), the records
// waiting for the write (kArchivePendingMessages / kArchivePendingBytes),
// the archived records of one conversation (kArchiveMessagesPerConversation
// / kArchiveBytesPerConversation), strangers' private conversations
// together (kArchiveStrangerConversationsMax / kArchiveStrangerBytesTotal)
// and other members' records in groups together (kArchiveGroupsMax /
// kArchiveGroupOthersBytesTotal), kept across restarts in a ledger of at
// most kArchiveLedgerBytes. The two totals are apart, so a flood of
// strangers' private messages never costs a group's records; in a group
// other members' records go first, and the owner's and friends' lines go
// only by the group's own per-conversation rule. Only records the bridge
// archived are ever dropped (in a group's conversation the agent's own
// turns stay), and only ids of the bridge's own archive forms are taken
// from the ledger. Pure decisions and data; no I/O. Not thread-safe: one
// caller at a time (the bridge's event-loop thread).
#ifndef QUILLON_CORE_BRIDGE_ARCHIVE_BOOK_H_
#define QUILLON_CORE_BRIDGE_ARCHIVE_BOOK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_document.h"
#include "core/bridge/agent_text.h"
#include "core/bridge/inbound_message.h"

namespace quillon::bridge {

inline constexpr std::size_t kArchiveContentBytes = 16 * 1024;
inline constexpr std::size_t kArchiveMessagesPerConversation = 200;
inline constexpr std::size_t kArchiveBytesPerConversation = 256 * 1024;
// Strangers' private conversations, together.
inline constexpr std::size_t kArchiveStrangerConversationsMax = 256;
inline constexpr std::size_t kArchiveStrangerBytesTotal = 16 * 1024 * 1024;
// Other members' records in groups' conversations, together: the groups
// that hold some, and their size.
inline constexpr std::size_t kArchiveGroupsMax = 256;
inline constexpr std::size_t kArchiveGroupOthersBytesTotal = 16 * 1024 * 1024;
// Records waiting for their write: their count, and their bytes (the
// record's JSON text, its conversation, title and sender).
inline constexpr std::size_t kArchivePendingMessages = 1000;
inline constexpr std::size_t kArchivePendingBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kArchiveLedgerBytes = 1024 * 1024;

enum class ArchiveKind {
  kTrusted,   // the owner's or a friend's private message: stored at once, no budget
  kStranger,  // anyone else's private message, in a conversation of its own
  kGroup,     // a group message the agent does not answer, or the group's history
};

// One record to store, whole. (clang-tidy 14 misreads JsonValue's noexcept
// moves as throwing.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct ArchiveEntry {
  ArchiveKind kind = ArchiveKind::kStranger;
  std::string conversation;  // the host conversation's id
  std::string title;         // its title when the store has none yet
  JsonValue record;          // the message as stored
  std::size_t bytes = 0;     // the record's size as the budgets count it (its JSON text)
  std::string sender;        // for log lines
  // Neither the owner's nor a friend's: a stranger's, or another member's
  // in a group (dropped first).
  bool other = true;
};

// The record of a private message: the owner's and friends' in the
// conversation the agent answers in ("mirel_pm_" + sender), anyone
// else's in one of its own ("mirel_stranger_" + sender). `now` stamps it
// (local time).
ArchiveEntry PrivateArchive(const InboundMessage& m, bool trusted, double now);
// The record of a group message that is not answered.
ArchiveEntry GroupArchive(const InboundMessage& m, SenderRole role, double now);
// The record of a message copied from a group's history: `time` is the
// network's time stamp when it gives one (any JSON value), else `now`.
ArchiveEntry HistoryArchive(std::string_view group_id, std::string_view label,
                            const HistoryItem& item, const HistoryPick& pick, const JsonValue* time,
                            double now);

// A stored message as a budget sees it: whether it is a record the bridge
// archived in a conversation of `kind` (a stranger's conversation: its
// records with metadata "source" "mirel_stranger"; a group's: those with
// "mirel_group"), whether it is another member's (in a group: "role"
// neither "owner" nor "friend"; in a stranger's conversation: all), and
// its size. Only the newest kArchiveMessagesPerConversation counted ones
// of each sort need their size: an older one is dropped by the count
// whatever its size. The second form takes what the caller read of the
// message (its kind, metadata "source" and "role", "" when missing).
struct StoredRecord {
  bool counted = false;
  bool other = false;
  std::size_t bytes = 0;
};
StoredRecord MeasureStored(ArchiveKind kind, const JsonValue& message);
StoredRecord ClassifyStored(ArchiveKind kind, bool is_object, std::string_view source,
                            std::string_view role);

// The longest conversation id the host's store holds: it keeps each
// conversation in a file "<id>.json", and a file name holds at most 255
// bytes. A longer id (a 300-byte account id in "mirel_pm_" + id) is never
// written: its records are refused with a warning naming it.
inline constexpr std::size_t kConversationIdBytes = 250;
// The ledger the bridge writes at its largest reads back: a row for each
// conversation the totals keep, its id at the longest with every byte
// escaped ("\u0001", six bytes), its kind and two counts.
inline constexpr std::size_t kArchiveLedgerRowBytes = 6 * kConversationIdBytes + 64;
static_assert(kArchiveLedgerBytes >=
                  (kArchiveStrangerConversationsMax + kArchiveGroupsMax) * kArchiveLedgerRowBytes +
                      64,
              "the ledger the bridge writes must read back");
// Why `conversation` cannot be stored ("" when it can).
std::string ConversationIdProblem(std::string_view conversation);
// `conversation` as log lines name it: whole up to 96 bytes, else its first
// 64 characters, "..." and its length in bytes.
std::string ConversationLabel(std::string_view conversation);

// The account whose stranger's archive `conversation` is, when it is of
// that form ("mirel_stranger_" and a non-empty id).
std::optional<std::string> StrangerArchiveAccount(std::string_view conversation);
// Whether `message` is a record the bridge archived for stranger
// `account` (so a conversation of only such records may be removed whole).
// The second form takes what the caller read of the message's metadata
// ("source" and "from_id", "" when missing or not text).
bool IsStrangerRecordOf(const JsonValue& message, std::string_view account);
bool IsStrangerRecordOf(std::string_view source, std::string_view from_id,
                        std::string_view account);
// Whether `conversation` has a form the bridge archives in for `kind`: a
// stranger's ("mirel_stranger_" + id) or a group's ("mirel_grp_" + id).
bool IsArchiveIdOf(ArchiveKind kind, std::string_view conversation);

// The waiting records of one conversation, oldest first.
struct ArchiveBatch {
  ArchiveKind kind = ArchiveKind::kStranger;
  std::string conversation;
  std::string title;
  std::vector<ArchiveEntry> entries;
};

// How one write keeps a conversation within its budget: the newest
// archived records (stored ones, then the batch) that fit are kept, the
// older ones dropped; the owner's and friends' first (they go only by the
// conversation's own count and size), other members' in what is left
// (and within `others_max_bytes`).
struct ArchivePlan {
  std::vector<std::size_t> drop;    // indices into the stored messages, ascending
  std::vector<std::size_t> append;  // indices into the batch, ascending
  std::size_t messages = 0;         // archived records after the write
  std::size_t bytes = 0;            // ... and their size
  std::size_t others = 0;           // other members' records among them
  std::size_t others_bytes = 0;     // ... and their size
};

struct ArchiveLimits {
  std::size_t max_bytes = kArchiveBytesPerConversation;
  std::size_t max_messages = kArchiveMessagesPerConversation;
  std::size_t others_max_bytes = kArchiveBytesPerConversation;
};

// What keeps all conversations of a kind within their total budget: the
// least recently written ones first, removed whole (a stranger's) or with
// their other members' records cut to `keep_bytes` (a group's; 0 drops
// them all).
struct ArchiveEviction {
  std::string conversation;
  ArchiveKind kind = ArchiveKind::kStranger;
  std::size_t keep_bytes = 0;
  bool remove = false;
};

// The plan for writing `batch` into a conversation whose stored messages
// are `stored` (in order; one not counted is kept as it is).
ArchivePlan PlanArchive(const std::vector<StoredRecord>& stored,
                        const std::vector<ArchiveEntry>& batch, const ArchiveLimits& limits = {});

class ArchiveBook {
 public:
  // Queues a stranger's or a group's record for the next write. Answers
  // the waiting records dropped to stay within the pending budget (the
  // oldest), for the log.
  std::vector<ArchiveEntry> Add(ArchiveEntry entry);
  // The waiting records of the conversation that has waited longest.
  std::optional<ArchiveBatch> Next();
  std::size_t pending() const { return pending_.size(); }

  // A conversation was written and now holds `messages` budgeted records
  // (a stranger's conversation: all its archived records; a group's: other
  // members') of `bytes`. Answers what to evict so that all of its kind
  // stay within their total budget (the ledger counts them evicted from
  // here on). A group without other members' records leaves the ledger.
  std::vector<ArchiveEviction> Written(const std::string& conversation, ArchiveKind kind,
                                       std::size_t messages, std::size_t bytes);
  // An eviction was carried out: the conversation's counts as they are now.
  void Settled(const std::string& conversation, std::size_t messages, std::size_t bytes);

  // The ledger of the conversations written, least recently written first,
  // as kept in the bridge's data folder; and read back. A row that cannot
  // be read, or whose id is not of the bridge's archive form for its kind
  // (a hand edit, or the strangers' archive name of older versions, which
  // a friend's conversation can also have), is passed over: answers how
  // many were.
  std::string LedgerText() const;
  std::size_t LoadLedger(std::string_view text);
  std::size_t ledger_bytes() const { return bytes_[0] + bytes_[1]; }
  std::size_t ledger_bytes(ArchiveKind kind) const { return bytes_[Slot(kind)]; }
  std::size_t ledger_size() const { return ledger_.size(); }
  std::size_t ledger_size(ArchiveKind kind) const { return count_[Slot(kind)]; }

 private:
  struct Ledgered {
    ArchiveKind kind = ArchiveKind::kStranger;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::uint64_t seq = 0;
  };
  static std::size_t Slot(ArchiveKind kind) { return kind == ArchiveKind::kGroup ? 1 : 0; }
  void Put(const std::string& conversation, Ledgered entry);
  void Erase(std::map<std::string, Ledgered>::iterator it);

  std::deque<ArchiveEntry> pending_;
  std::size_t pending_bytes_ = 0;
  std::map<std::string, Ledgered> ledger_;
  // Per kind (strangers' conversations, groups): rows and their bytes.
  std::size_t count_[2] = {0, 0};
  std::size_t bytes_[2] = {0, 0};
  std::uint64_t seq_ = 0;
};

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_ARCHIVE_BOOK_H_
