// What the bridge keeps of inbound messages in the host's conversations,
// and within which budgets. The gate makes each whole record (with its
// conversation and title); the owner's and friends' private messages are
// stored at once in the conversation the agent answers in, and everything
// else (strangers' private messages, a group's messages that are not
// answered, a group's copied history) waits here for a batched write that
// keeps each conversation, and all of them together, within budget.
//
// Safety contract: anyone on the network can make the bridge archive, so
// every buffer is bounded and past a budget the oldest goes first: one
// record's content (kArchiveContentBytes, cut at a character), the records
// waiting for the write (kArchivePendingMessages / kArchivePendingBytes),
// the archived records of one conversation (kArchiveMessagesPerConversation
// / kArchiveBytesPerConversation) and of all conversations written so far
// (kArchiveConversationsMax / kArchiveBytesTotal, kept across restarts in a
// ledger of at most kArchiveLedgerBytes). Only records the bridge archived
// are ever dropped: in a group's conversation the agent's own turns stay.
// Pure decisions and data; no I/O. Not thread-safe: one caller at a time
// (the bridge's event-loop thread).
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
inline constexpr std::size_t kArchiveConversationsMax = 256;
inline constexpr std::size_t kArchiveBytesTotal = 16 * 1024 * 1024;
inline constexpr std::size_t kArchivePendingMessages = 1000;
inline constexpr std::size_t kArchivePendingBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kArchiveLedgerBytes = 256 * 1024;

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
};

// The record of a private message: the owner's and friends' in the
// conversation the agent answers in ("mirel_pm_" + sender), anyone
// else's in one of its own. `now` stamps it (local time).
ArchiveEntry PrivateArchive(const InboundMessage& m, bool trusted, double now);
// The record of a group message that is not answered.
ArchiveEntry GroupArchive(const InboundMessage& m, SenderRole role, double now);
// The record of a message copied from a group's history: `time` is the
// network's time stamp when it gives one (any JSON value), else `now`.
ArchiveEntry HistoryArchive(std::string_view group_id, std::string_view label,
                            const HistoryItem& item, const HistoryPick& pick, const JsonValue* time,
                            double now);

// Whether a message stored in a conversation of `kind` counts toward its
// budget: every message (an object) of a stranger's conversation; in a
// group's, the records the bridge wrote (metadata "source" "mirel_group").
// The second form takes the message's kind and its metadata's "source" as
// the caller read them ("" when it has none).
bool CountsAsArchived(ArchiveKind kind, const JsonValue& message);
bool CountsAsArchived(ArchiveKind kind, bool is_object, std::string_view source);

// A stored message as a budget sees it. Only the newest
// kArchiveMessagesPerConversation counted ones need their size: an older
// one is dropped by the count whatever its size.
struct StoredRecord {
  bool counted = false;
  std::size_t bytes = 0;
};
StoredRecord MeasureStored(ArchiveKind kind, const JsonValue& message);

// The waiting records of one conversation, oldest first.
struct ArchiveBatch {
  ArchiveKind kind = ArchiveKind::kStranger;
  std::string conversation;
  std::string title;
  std::vector<ArchiveEntry> entries;
};

// How one write keeps a conversation within its budget: the newest
// archived records (stored ones, then the batch) that fit are kept, the
// older ones dropped.
struct ArchivePlan {
  std::vector<std::size_t> drop;    // indices into the stored messages, ascending
  std::vector<std::size_t> append;  // indices into the batch, ascending
  std::size_t messages = 0;         // archived records after the write
  std::size_t bytes = 0;            // ... and their size
};

// What keeps all conversations within the total budget: the least
// recently written ones first, removed whole (a stranger's) or with their
// archived records cut to `keep_bytes` (a group's; 0 drops them all).
struct ArchiveEviction {
  std::string conversation;
  ArchiveKind kind = ArchiveKind::kStranger;
  std::size_t keep_bytes = 0;
  bool remove = false;
};

// The plan for writing `batch` into a conversation whose stored messages
// are `stored` (in order; one not counted is kept as it is).
ArchivePlan PlanArchive(const std::vector<StoredRecord>& stored,
                        const std::vector<ArchiveEntry>& batch,
                        std::size_t max_bytes = kArchiveBytesPerConversation,
                        std::size_t max_messages = kArchiveMessagesPerConversation);

class ArchiveBook {
 public:
  // Queues a stranger's or a group's record for the next write. Answers
  // the waiting records dropped to stay within the pending budget (the
  // oldest), for the log.
  std::vector<ArchiveEntry> Add(ArchiveEntry entry);
  // The waiting records of the conversation that has waited longest.
  std::optional<ArchiveBatch> Next();
  std::size_t pending() const { return pending_.size(); }

  // A conversation was written and now holds `messages` archived records
  // of `bytes`. Answers what to evict so that all stay within the total
  // budget (the ledger counts them evicted from here on).
  std::vector<ArchiveEviction> Written(const std::string& conversation, ArchiveKind kind,
                                       std::size_t messages, std::size_t bytes);
  // An eviction was carried out: the conversation's counts as they are now.
  void Settled(const std::string& conversation, std::size_t messages, std::size_t bytes);

  // The ledger of the conversations written, least recently written first,
  // as kept in the bridge's data folder; and read back (what cannot be read
  // is passed over).
  std::string LedgerText() const;
  void LoadLedger(std::string_view text);
  std::size_t ledger_bytes() const { return ledger_bytes_; }
  std::size_t ledger_size() const { return ledger_.size(); }

 private:
  struct Ledgered {
    ArchiveKind kind = ArchiveKind::kStranger;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::uint64_t seq = 0;
  };
  void Put(const std::string& conversation, Ledgered entry);
  void Erase(std::map<std::string, Ledgered>::iterator it);

  std::deque<ArchiveEntry> pending_;
  std::size_t pending_bytes_ = 0;
  std::map<std::string, Ledgered> ledger_;
  std::size_t ledger_bytes_ = 0;
  std::uint64_t seq_ = 0;
};

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_ARCHIVE_BOOK_H_
