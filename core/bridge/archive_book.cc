// Safety contract: see archive_book.h.
#include "core/bridge/archive_book.h"

#include <algorithm>
#include <utility>

namespace quillon::bridge {
namespace {

std::size_t JsonBytes(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace).size();
}

// A stranger's or a group's content within kArchiveContentBytes: cut at a
// character, with a note of what was left out.
std::string Bounded(std::string_view content) {
  if (content.size() <= kArchiveContentBytes) return std::string(content);
  std::size_t cut = kArchiveContentBytes;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return std::string(content.substr(0, cut)) + "\n[" + std::to_string(content.size() - cut) +
         " more bytes not kept]";
}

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

const char* KindName(ArchiveKind kind) {
  return kind == ArchiveKind::kGroup ? "group" : "stranger";
}

}  // namespace

ArchiveEntry PrivateArchive(const InboundMessage& m, bool trusted, double now) {
  const std::string content = trusted ? m.content : Bounded(m.content);
  return Entry(trusted ? ArchiveKind::kTrusted : ArchiveKind::kStranger,
               PrivateArchiveId(m.sender, trusted), PrivateArchiveTitle(m.sender_name, trusted),
               PrivateArchiveRecord(content, LocalStamp(now)), m.sender);
}

ArchiveEntry GroupArchive(const InboundMessage& m, SenderRole role, double now) {
  const std::string label = GroupLabel(m.group_id, m.group_name);
  const std::string content = Bounded(m.content);
  return Entry(ArchiveKind::kGroup, "mirel_grp_" + m.group_id, "MIREL Group: " + label,
               GroupArchiveRecord({label, m.group_id, m.sender, m.sender_name, content, role},
                                  LocalStamp(now)),
               m.sender);
}

ArchiveEntry HistoryArchive(std::string_view group_id, std::string_view label,
                            const HistoryItem& item, const HistoryPick& pick, const JsonValue* time,
                            double now) {
  const std::string content = Bounded(item.content);
  JsonValue record = GroupArchiveRecord(
      {label, group_id, item.sender, pick.sender_name, content, item.role}, LocalStamp(now));
  record["metadata"]["lazy_loaded"] = true;
  if (time != nullptr) record["time"] = *time;
  return Entry(ArchiveKind::kGroup, "mirel_grp_" + std::string(group_id),
               "MIREL Group: " + std::string(label), std::move(record), item.sender);
}

bool CountsAsArchived(ArchiveKind kind, bool is_object, std::string_view source) {
  if (!is_object) return false;
  if (kind == ArchiveKind::kStranger) return true;
  return kind == ArchiveKind::kGroup && source == "mirel_group";
}

bool CountsAsArchived(ArchiveKind kind, const JsonValue& message) {
  std::string_view source;
  if (message.is_object()) {
    auto meta = message.find("metadata");
    if (meta != message.end() && meta->is_object()) {
      auto it = meta->find("source");
      if (it != meta->end() && it->is_string()) source = it->get_ref<const std::string&>();
    }
  }
  return CountsAsArchived(kind, message.is_object(), source);
}

StoredRecord MeasureStored(ArchiveKind kind, const JsonValue& message) {
  if (!CountsAsArchived(kind, message)) return {};
  return {true, JsonBytes(message)};
}

ArchivePlan PlanArchive(const std::vector<StoredRecord>& stored,
                        const std::vector<ArchiveEntry>& batch, std::size_t max_bytes,
                        std::size_t max_messages) {
  ArchivePlan plan;
  bool full = false;
  auto fits = [&](std::size_t bytes) {
    if (!full && plan.messages + 1 <= max_messages && plan.bytes + bytes <= max_bytes) {
      ++plan.messages;
      plan.bytes += bytes;
      return true;
    }
    full = true;  // everything older goes
    return false;
  };
  for (std::size_t i = batch.size(); i-- > 0;) {
    if (fits(batch[i].bytes)) plan.append.push_back(i);
  }
  for (std::size_t i = stored.size(); i-- > 0;) {
    if (!stored[i].counted) continue;
    if (!fits(stored[i].bytes)) plan.drop.push_back(i);
  }
  std::reverse(plan.append.begin(), plan.append.end());
  std::reverse(plan.drop.begin(), plan.drop.end());
  return plan;
}

std::vector<ArchiveEntry> ArchiveBook::Add(ArchiveEntry entry) {
  pending_bytes_ += entry.bytes;
  pending_.push_back(std::move(entry));
  std::vector<ArchiveEntry> dropped;
  while (pending_.size() > 1 &&
         (pending_.size() > kArchivePendingMessages || pending_bytes_ > kArchivePendingBytes)) {
    pending_bytes_ -= pending_.front().bytes;
    dropped.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return dropped;
}

std::optional<ArchiveBatch> ArchiveBook::Next() {
  if (pending_.empty()) return std::nullopt;
  ArchiveBatch batch;
  batch.kind = pending_.front().kind;
  batch.conversation = pending_.front().conversation;
  batch.title = pending_.front().title;
  std::deque<ArchiveEntry> rest;
  for (ArchiveEntry& e : pending_) {
    if (e.conversation == batch.conversation) {
      pending_bytes_ -= e.bytes;
      batch.entries.push_back(std::move(e));
    } else {
      rest.push_back(std::move(e));
    }
  }
  pending_.swap(rest);
  return batch;
}

void ArchiveBook::Put(const std::string& conversation, Ledgered entry) {
  auto it = ledger_.find(conversation);
  if (it != ledger_.end()) Erase(it);
  ledger_bytes_ += entry.bytes;
  ledger_.emplace(conversation, entry);
}

void ArchiveBook::Erase(std::map<std::string, Ledgered>::iterator it) {
  ledger_bytes_ -= it->second.bytes;
  ledger_.erase(it);
}

std::vector<ArchiveEviction> ArchiveBook::Written(const std::string& conversation, ArchiveKind kind,
                                                  std::size_t messages, std::size_t bytes) {
  Put(conversation, {kind, messages, bytes, ++seq_});
  std::vector<ArchiveEviction> out;
  while (ledger_.size() > kArchiveConversationsMax || ledger_bytes_ > kArchiveBytesTotal) {
    auto victim = ledger_.end();
    for (auto it = ledger_.begin(); it != ledger_.end(); ++it) {
      if (it->first != conversation &&
          (victim == ledger_.end() || it->second.seq < victim->second.seq)) {
        victim = it;
      }
    }
    if (victim == ledger_.end()) break;
    ArchiveEviction e;
    e.conversation = victim->first;
    e.kind = victim->second.kind;
    const std::size_t excess =
        ledger_bytes_ > kArchiveBytesTotal ? ledger_bytes_ - kArchiveBytesTotal : 0;
    if (ledger_.size() > kArchiveConversationsMax || victim->second.bytes <= excess) {
      e.remove = e.kind == ArchiveKind::kStranger;
      Erase(victim);
    } else {
      e.keep_bytes = victim->second.bytes - excess;
      ledger_bytes_ -= excess;
      victim->second.bytes = e.keep_bytes;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void ArchiveBook::Settled(const std::string& conversation, std::size_t messages,
                          std::size_t bytes) {
  auto it = ledger_.find(conversation);
  if (it == ledger_.end()) return;
  if (messages == 0) {
    Erase(it);
    return;
  }
  ledger_bytes_ = ledger_bytes_ - it->second.bytes + bytes;
  it->second.messages = messages;
  it->second.bytes = bytes;
}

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

void ArchiveBook::LoadLedger(std::string_view text) {
  if (text.size() > kArchiveLedgerBytes) return;
  std::optional<JsonValue> doc = ParseJsonDocument(text);
  if (!doc || !doc->is_object()) return;
  auto list = doc->find("conversations");
  if (list == doc->end() || !list->is_array()) return;
  for (const JsonValue& row : *list) {
    if (!row.is_array() || row.size() != 4 || !row[0].is_string() || !row[1].is_string() ||
        !row[2].is_number_unsigned() || !row[3].is_number_unsigned()) {
      continue;
    }
    const std::string& kind = row[1].get_ref<const std::string&>();
    if (kind != "stranger" && kind != "group") continue;
    // A count past any budget is read as the budget (never an overflow).
    Put(row[0].get<std::string>(),
        {kind == "group" ? ArchiveKind::kGroup : ArchiveKind::kStranger,
         std::min<std::uint64_t>(row[2].get<std::uint64_t>(), kArchiveMessagesPerConversation),
         std::min<std::uint64_t>(row[3].get<std::uint64_t>(), kArchiveBytesPerConversation),
         ++seq_});
  }
}

}  // namespace quillon::bridge
