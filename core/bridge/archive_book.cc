// Safety contract: see archive_book.h.
#include "core/bridge/archive_book.h"

#include <algorithm>
#include <utility>

#include "core/base/strings.h"

namespace quillon::bridge {
namespace {

// The record's size as the budgets count it: its compact JSON text, with invalid UTF-8 replaced
// instead of throwing, so every record can be measured.
std::size_t JsonBytes(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace).size();
}

// A stranger's or a group's content within kArchiveContentBytes: cut at a
// character, with a note of what was left out (`left_out`: bytes already
// cut off after `content`, which is then no longer than the bound).
std::string Bounded(std::string_view content, std::size_t left_out = 0) {
  // When the caller already cut the content (left_out > 0) and what is left fits, only the note is
  // added: 100 bytes with 5000 left out become those 100 bytes and "[5000 more bytes not kept]".
  if (left_out > 0 && content.size() <= kArchiveContentBytes)
    return std::string(content) + "\n[" + std::to_string(left_out) + " more bytes not kept]";
  if (content.size() <= kArchiveContentBytes) return std::string(content);
  // Cuts at a character boundary within the bound, and the note counts the bytes after the cut:
  // 20000 bytes cut at 16384 report 3616 more.
  const std::size_t cut = text::Utf8PrefixBytes(content, kArchiveContentBytes).size();
  return std::string(content.substr(0, cut)) + "\n[" + std::to_string(content.size() - cut) +
         " more bytes not kept]";
}

// The record is measured before it is moved into the entry, so `bytes` describes the record as
// built.
ArchiveEntry Entry(ArchiveKind kind, std::string conversation, std::string title, JsonValue record,
                   std::string sender) {
  ArchiveEntry e;
  e.kind = kind;
  e.conversation = std::move(conversation);
  e.title = std::move(title);
  e.bytes = JsonBytes(record);
  e.record = std::move(record);
  e.sender = std::move(sender);
  return e;
}

// The ledger holds only strangers' and groups' rows (Written and LoadLedger both refuse the
// trusted kind), and LoadLedger maps these two names back.
const char* KindName(ArchiveKind kind) {
  return kind == ArchiveKind::kGroup ? "group" : "stranger";
}

// The text member `key` of the object member `object` ("" when missing).
std::string_view TextIn(const JsonValue& message, const char* object, const char* key) {
  // A missing member or one of the wrong type gives an empty view, which the callers treat like
  // absence. The view points into `message`, which must outlive it.
  if (!message.is_object()) return {};
  auto outer = message.find(object);
  if (outer == message.end() || !outer->is_object()) return {};
  auto it = outer->find(key);
  if (it == outer->end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

// A trusted sender's content goes whole into the conversation the agent answers in. A stranger's
// is bounded and carries the sender, and only the stranger's entry is marked other, so budgets
// drop it first.
ArchiveEntry PrivateArchive(const InboundMessage& m, bool trusted, double now) {
  JsonValue record = trusted
                         ? PrivateArchiveRecord(m.content, LocalStamp(now))
                         : StrangerArchiveRecord(m.sender, Bounded(m.content, m.content_left_out),
                                                 LocalStamp(now));
  ArchiveEntry e = Entry(trusted ? ArchiveKind::kTrusted : ArchiveKind::kStranger,
                         PrivateArchiveId(m.sender, trusted),
                         PrivateArchiveTitle(m.sender_name, trusted), std::move(record), m.sender);
  e.other = !trusted;
  return e;
}

// The title and the record both use the group label, so a group's name is shown when known and the
// cut id otherwise. Only other members' records are marked other; PlanArchive keeps the owner's
// and friends' ahead of them.
ArchiveEntry GroupArchive(const InboundMessage& m, SenderRole role, double now) {
  const std::string label = GroupLabel(m.group_id, m.group_name);
  const std::string content = Bounded(m.content, m.content_left_out);
  ArchiveEntry e = Entry(
      ArchiveKind::kGroup, std::string(kGroupArchivePrefix) + m.group_id, "MIREL Group: " + label,
      GroupArchiveRecord({label, m.group_id, m.sender, m.sender_name, content, role},
                         LocalStamp(now)),
      m.sender);
  e.other = role == SenderRole::kOtherMember;
  return e;
}

// Copied history is bounded with no earlier cut to report and marked lazy_loaded, and the
// network's time, when given, replaces the local stamp. The sender name comes from the pick, which
// may be the cut id.
ArchiveEntry HistoryArchive(std::string_view group_id, std::string_view label,
                            const HistoryItem& item, const HistoryPick& pick, const JsonValue* time,
                            double now) {
  const std::string content = Bounded(item.content);
  JsonValue record = GroupArchiveRecord(
      {label, group_id, item.sender, pick.sender_name, content, item.role}, LocalStamp(now));
  record["metadata"]["lazy_loaded"] = true;
  if (time != nullptr) record["time"] = *time;
  ArchiveEntry e =
      Entry(ArchiveKind::kGroup, std::string(kGroupArchivePrefix) + std::string(group_id),
            "MIREL Group: " + std::string(label), std::move(record), item.sender);
  e.other = item.role == SenderRole::kOtherMember;
  return e;
}

// A non-object leaves both flags false, so the record stays where it is and nothing counts it. In
// a stranger's conversation only records whose source is the stranger archive count, and all of
// them are other. In a group's, a missing or unknown role counts as other. The trusted kind counts
// nothing.
StoredRecord ClassifyStored(ArchiveKind kind, bool is_object, std::string_view source,
                            std::string_view role) {
  StoredRecord r;
  if (!is_object) return r;
  if (kind == ArchiveKind::kStranger) {
    r.counted = source == "mirel_stranger";
    r.other = true;
  } else if (kind == ArchiveKind::kGroup) {
    r.counted = source == "mirel_group";
    // A record that does not say it is the owner's or a friend's goes first.
    r.other = role != RoleName(SenderRole::kOwner) && role != RoleName(SenderRole::kFriend);
  }
  return r;
}

StoredRecord MeasureStored(ArchiveKind kind, const JsonValue& message) {
  StoredRecord r = ClassifyStored(kind, message.is_object(), TextIn(message, "metadata", "source"),
                                  TextIn(message, "metadata", "role"));
  // Only counted records are measured, since PlanArchive ignores the size of the rest.
  if (r.counted) r.bytes = JsonBytes(message);
  return r;
}

// An id of up to kConversationIdBytes (250) is accepted; one of 251 bytes gives a message naming
// 251 and 250.
std::string ConversationIdProblem(std::string_view conversation) {
  if (conversation.size() <= kConversationIdBytes) return {};
  return "its id is " + std::to_string(conversation.size()) +
         " bytes, more than the conversation store's file names hold (" +
         std::to_string(kConversationIdBytes) + ")";
}

// Up to 96 bytes an id is shown whole; a 200-byte id shows its first 64 characters, "..." and
// "(200 bytes)".
std::string ConversationLabel(std::string_view conversation) {
  if (conversation.size() <= 96) return std::string(conversation);
  return std::string(Utf8Prefix(conversation, 64)) + "... (" + std::to_string(conversation.size()) +
         " bytes)";
}

// The bare prefix with nothing after it is not a stranger's archive, so this never yields an empty
// account.
std::optional<std::string> StrangerArchiveAccount(std::string_view conversation) {
  if (!conversation.starts_with(kStrangerArchivePrefix) ||
      conversation.size() == kStrangerArchivePrefix.size()) {
    return std::nullopt;
  }
  return std::string(conversation.substr(kStrangerArchivePrefix.size()));
}

// Both must match exactly; an empty from_id matches only an empty account.
bool IsStrangerRecordOf(std::string_view source, std::string_view from_id,
                        std::string_view account) {
  return source == "mirel_stranger" && from_id == account;
}

bool IsStrangerRecordOf(const JsonValue& message, std::string_view account) {
  return IsStrangerRecordOf(TextIn(message, "metadata", "source"),
                            TextIn(message, "metadata", "from_id"), account);
}

// The trusted kind and a bare prefix never match, so LoadLedger takes only ids that the bridge's
// archive forms can produce.
bool IsArchiveIdOf(ArchiveKind kind, std::string_view conversation) {
  if (kind == ArchiveKind::kStranger) return StrangerArchiveAccount(conversation).has_value();
  return kind == ArchiveKind::kGroup && conversation.starts_with(kGroupArchivePrefix) &&
         conversation.size() > kGroupArchivePrefix.size();
}

// Two passes, the owner's and friends' records first and then other members', each walking newest
// to oldest (the batch before the stored ones, as the batch is newer) and keeping records while
// every limit holds. Example: with max_messages 3, two trusted records kept and a batch of two
// others, the newer other is kept and the older one dropped.
ArchivePlan PlanArchive(const std::vector<StoredRecord>& stored,
                        const std::vector<ArchiveEntry>& batch, const ArchiveLimits& limits) {
  ArchivePlan plan;
  std::vector<bool> keep_batch(batch.size(), false);
  std::vector<bool> keep_stored(stored.size(), false);
  // The owner's and friends' records first, then other members' in what is
  // left: each sort keeps its newest that fit, and everything older of it
  // goes.
  for (const bool others : {false, true}) {
    bool full = false;
    // Each record kept raises the running totals at once, so later checks see what is already
    // kept. Once one record fails, `full` closes the pass, so an older, smaller record cannot slip
    // in behind a newer one that was dropped.
    auto fits = [&](std::size_t bytes) {
      if (!full && plan.messages + 1 <= limits.max_messages &&
          plan.bytes + bytes <= limits.max_bytes &&
          (!others || plan.others_bytes + bytes <= limits.others_max_bytes)) {
        ++plan.messages;
        plan.bytes += bytes;
        if (others) {
          ++plan.others;
          plan.others_bytes += bytes;
        }
        return true;
      }
      full = true;
      return false;
    };
    // The countdown tests before it decrements, so it visits size-1 down to 0 and stops without
    // wrapping at zero.
    for (std::size_t i = batch.size(); i-- > 0;) {
      if (batch[i].other == others) keep_batch[i] = fits(batch[i].bytes);
    }
    // Uncounted stored records are never kept or dropped by the plan; the write leaves them as
    // they are.
    for (std::size_t i = stored.size(); i-- > 0;) {
      if (stored[i].counted && stored[i].other == others) keep_stored[i] = fits(stored[i].bytes);
    }
  }
  // Indices are gathered in ascending order after both passes, so `append` keeps the batch's order
  // and `drop` lists each counted stored record that was not kept.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (keep_batch[i]) plan.append.push_back(i);
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].counted && !keep_stored[i]) plan.drop.push_back(i);
  }
  return plan;
}

namespace {

// What a waiting record holds: the record, and the conversation, title
// and sender kept beside it (a title names the sender or the group).
std::size_t PendingBytes(const ArchiveEntry& e) {
  // The pending cost includes the strings kept beside the record, not only its JSON, so long ids
  // or titles count against kArchivePendingBytes.
  return e.bytes + e.conversation.size() + e.title.size() + e.sender.size();
}

}  // namespace

// Adds first, then drops the oldest while over the count or bytes, but never the last entry left,
// so a single entry larger than kArchivePendingBytes still waits for its write.
std::vector<ArchiveEntry> ArchiveBook::Add(ArchiveEntry entry) {
  pending_bytes_ += PendingBytes(entry);
  pending_.push_back(std::move(entry));
  std::vector<ArchiveEntry> dropped;
  while (pending_.size() > 1 &&
         (pending_.size() > kArchivePendingMessages || pending_bytes_ > kArchivePendingBytes)) {
    pending_bytes_ -= PendingBytes(pending_.front());
    dropped.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return dropped;
}

// The batch takes the oldest entry's conversation, kind and title, and pulls every waiting entry
// of that conversation in order; the rest keep their order for later calls.
std::optional<ArchiveBatch> ArchiveBook::Next() {
  if (pending_.empty()) return std::nullopt;
  ArchiveBatch batch;
  batch.kind = pending_.front().kind;
  batch.conversation = pending_.front().conversation;
  batch.title = pending_.front().title;
  std::deque<ArchiveEntry> rest;
  for (ArchiveEntry& e : pending_) {
    if (e.conversation == batch.conversation) {
      pending_bytes_ -= PendingBytes(e);
      batch.entries.push_back(std::move(e));
    } else {
      rest.push_back(std::move(e));
    }
  }
  pending_.swap(rest);
  return batch;
}

// An existing row is erased first, so its counts are not added twice, and the caller's new seq
// makes the row the most recently written.
void ArchiveBook::Put(const std::string& conversation, Ledgered entry) {
  auto it = ledger_.find(conversation);
  if (it != ledger_.end()) Erase(it);
  ++count_[Slot(entry.kind)];
  bytes_[Slot(entry.kind)] += entry.bytes;
  ledger_.emplace(conversation, entry);
}

// `it` must be a valid ledger iterator; the totals are lowered before the erase invalidates it.
void ArchiveBook::Erase(std::map<std::string, Ledgered>::iterator it) {
  --count_[Slot(it->second.kind)];
  bytes_[Slot(it->second.kind)] -= it->second.bytes;
  ledger_.erase(it);
}

// Evicts the least recently written rows of the same kind, never the one just written. A victim
// goes whole when the count is over or its bytes fit within the excess; otherwise only the excess
// is cut from it. Example: groups at 16 MiB plus 100 KiB, oldest holding 300 KiB: it is cut to 200
// KiB and the loop ends. With no other row left, the loop stops even over budget.
std::vector<ArchiveEviction> ArchiveBook::Written(const std::string& conversation, ArchiveKind kind,
                                                  std::size_t messages, std::size_t bytes) {
  std::vector<ArchiveEviction> out;
  if (kind == ArchiveKind::kTrusted) return out;  // the agent's history: not budgeted
  if (kind == ArchiveKind::kGroup && messages == 0) {
    // Nothing of other members' to budget in it.
    if (auto it = ledger_.find(conversation); it != ledger_.end()) Erase(it);
    return out;
  }
  Put(conversation, {kind, messages, bytes, ++seq_});
  const std::size_t slot = Slot(kind);
  const std::size_t max_count =
      kind == ArchiveKind::kGroup ? kArchiveGroupsMax : kArchiveStrangerConversationsMax;
  const std::size_t max_bytes =
      kind == ArchiveKind::kGroup ? kArchiveGroupOthersBytesTotal : kArchiveStrangerBytesTotal;
  while (count_[slot] > max_count || bytes_[slot] > max_bytes) {
    auto victim = ledger_.end();
    for (auto it = ledger_.begin(); it != ledger_.end(); ++it) {
      if (it->first != conversation && it->second.kind == kind &&
          (victim == ledger_.end() || it->second.seq < victim->second.seq)) {
        victim = it;
      }
    }
    if (victim == ledger_.end()) break;
    ArchiveEviction e;
    e.conversation = victim->first;
    e.kind = kind;
    const std::size_t excess = bytes_[slot] > max_bytes ? bytes_[slot] - max_bytes : 0;
    if (count_[slot] > max_count || victim->second.bytes <= excess) {
      // Only a stranger's conversation is removed. A group victim gets `remove` false and
      // `keep_bytes` 0, meaning all its other members' records go while the group's other turns
      // stay.
      e.remove = kind == ArchiveKind::kStranger;
      Erase(victim);
    } else {
      e.keep_bytes = victim->second.bytes - excess;
      bytes_[slot] -= excess;
      victim->second.bytes = e.keep_bytes;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// An unknown conversation (already removed, say) is ignored, and zero messages removes the row.
// Otherwise the kind's total changes by the difference; the seq stays, so settling does not make
// the row more recent.
void ArchiveBook::Settled(const std::string& conversation, std::size_t messages,
                          std::size_t bytes) {
  auto it = ledger_.find(conversation);
  if (it == ledger_.end()) return;
  if (messages == 0) {
    Erase(it);
    return;
  }
  const std::size_t slot = Slot(it->second.kind);
  bytes_[slot] = bytes_[slot] - it->second.bytes + bytes;
  it->second.messages = messages;
  it->second.bytes = bytes;
}

// Rows are sorted by seq, least recently written first, and LoadLedger hands out new seqs in
// reading order, so the eviction order survives a restart. Each row is [id, kind, messages,
// bytes].
std::string ArchiveBook::LedgerText() const {
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  for (const auto& [id, entry] : ledger_) order.emplace_back(entry.seq, &id);
  std::sort(order.begin(), order.end());
  JsonValue list = JsonValue::array();
  for (const auto& [seq, id] : order) {
    const Ledgered& e = ledger_.at(*id);
    list.push_back(JsonValue::array({*id, KindName(e.kind), e.messages, e.bytes}));
  }
  JsonValue doc = JsonValue::object();
  doc["conversations"] = std::move(list);
  return doc.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::size_t ArchiveBook::LoadLedger(std::string_view text) {
  // Text that is oversized or does not parse as an object with a "conversations" array loads
  // nothing and reports no rows passed over.
  if (text.size() > kArchiveLedgerBytes) return 0;
  std::optional<JsonValue> doc = ParseJsonDocument(text);
  if (!doc || !doc->is_object()) return 0;
  auto list = doc->find("conversations");
  if (list == doc->end() || !list->is_array()) return 0;
  std::size_t passed_over = 0;
  for (const JsonValue& row : *list) {
    if (!row.is_array() || row.size() != 4 || !row[0].is_string() || !row[1].is_string() ||
        !row[2].is_number_unsigned() || !row[3].is_number_unsigned()) {
      ++passed_over;
      continue;
    }
    const std::string& kind_name = row[1].get_ref<const std::string&>();
    // Any other kind name becomes trusted, which the check below refuses.
    const ArchiveKind kind = kind_name == "group"      ? ArchiveKind::kGroup
                             : kind_name == "stranger" ? ArchiveKind::kStranger
                                                       : ArchiveKind::kTrusted;
    const std::string& id = row[0].get_ref<const std::string&>();
    // Only what the bridge itself archives in may ever be cut or removed.
    if (kind == ArchiveKind::kTrusted || !IsArchiveIdOf(kind, id)) {
      ++passed_over;
      continue;
    }
    // A count past any budget is read as the budget (never an overflow).
    const std::size_t messages =
        std::min<std::uint64_t>(row[2].get<std::uint64_t>(), kArchiveMessagesPerConversation);
    const std::size_t bytes =
        std::min<std::uint64_t>(row[3].get<std::uint64_t>(), kArchiveBytesPerConversation);
    // A group row with no messages is skipped without counting as passed over, as Written would
    // erase such a row.
    if (kind == ArchiveKind::kGroup && messages == 0) continue;
    Put(id, {kind, messages, bytes, ++seq_});
  }
  return passed_over;
}

}  // namespace quillon::bridge
