// Safety contract: see inbound_gate.h.
#include "core/bridge/inbound_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/base/strings.h"

namespace quillon::bridge {
namespace {

// A limit as the module holds it: whole numbers without decimals.
std::string Number(double value) {
  char buf[64];
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(buf, sizeof buf, "%g", value);
  }
  return buf;
}

std::string Head80(const InboundMessage& m) { return std::string(Utf8Prefix(m.content, 80)); }

// What holding the message costs (every text, the content's left-out bytes
// as though they were kept, its seen key twice and its sender's id once
// more): the one measure of a message too large, held or not.
std::size_t HoldCost(const InboundMessage& m, const std::string& key) {
  return MessageBytes(m) + m.content_left_out + 2 * key.size() + m.sender.size();
}

// The message as it waits when it is too large to hold: its content cut to
// what its archive keeps, the rest counted as left out, and its mention of
// the agent (by name in the content) kept as an entry of its mention list.
InboundMessage HeadOnly(const InboundMessage& m, std::string_view agent_name) {
  InboundMessage head = m;
  head.content.resize(text::Utf8PrefixBytes(m.content, kArchiveContentBytes).size());
  head.content_left_out = m.content_left_out + (m.content.size() - head.content.size());
  if (m.group && MentionsAgent(agent_name, m.mentions, m.content) &&
      !MentionsAgent(agent_name, head.mentions, head.content)) {
    head.mentions.emplace_back(agent_name);
  }
  return head;
}

// An id (a sender's, a group's) as log lines show it: a stranger's id of
// any length costs a line of bounded length.
std::string Who(std::string_view id) { return ConversationLabel(id); }

Decision Made(Verdict verdict, LogLevel level = LogLevel::kNone, std::string line = "") {
  Decision d;
  d.verdict = verdict;
  d.level = level;
  d.line = std::move(line);
  return d;
}

}  // namespace

std::string FriendListText(std::string_view account, std::vector<std::string> friends) {
  std::sort(friends.begin(), friends.end());
  JsonValue doc = JsonValue::object();
  doc["account_id"] = account;
  doc["friends"] = std::move(friends);
  return doc.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::vector<std::string> FriendListOf(std::string_view text, std::string_view account) {
  std::vector<std::string> out;
  if (account.empty() || text.size() > kFriendListFileBytes) return out;
  std::optional<JsonValue> doc = ParseJsonDocument(text);
  if (!doc || !doc->is_object()) return out;
  auto owner = doc->find("account_id");
  auto list = doc->find("friends");
  if (owner == doc->end() || !owner->is_string() || *owner != account || list == doc->end() ||
      !list->is_array()) {
    return out;
  }
  for (const JsonValue& id : *list) {
    if (id.is_string() && !id.get_ref<const std::string&>().empty())
      out.push_back(id.get<std::string>());
  }
  return out;
}

std::optional<std::string> AcceptedFriendId(const JsonValue& entry) {
  if (entry.is_string()) {
    const std::string& id = entry.get_ref<const std::string&>();
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
  }
  if (!entry.is_object()) return std::nullopt;
  if (auto status = entry.find("status"); status != entry.end() && status->is_string()) {
    const std::string s = text::AsciiLower(status->get_ref<const std::string&>());
    if (s == "pending" || s == "requested" || s == "rejected" || s == "blocked" || s == "deleted")
      return std::nullopt;
  }
  for (const char* key : {"account_id", "accountId", "friend_id"}) {
    auto id = entry.find(key);
    if (id == entry.end() || !JsonTruthy(*id)) continue;
    if (!id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

Decision InboundGate::Decide(const InboundMessage& m, const GateContext& ctx) {
  return DecideOne(m, ctx, false);
}

double InboundGate::Now() const {
  return Clock::Seconds(clock_.SteadyNow().time_since_epoch()).count();
}

bool InboundGate::Seen(const std::string& key) const {
  return seen_.count(key) != 0 || held_keys_.count(key) != 0;
}

void InboundGate::Record(const std::string& key, Decision& d) {
  // (A copy of a message whose key is too long to keep is not recognised.)
  if (key.empty() || key.size() > kSeenKeyBytes || seen_.count(key) != 0) return;
  seen_order_.push_back(key);
  seen_.insert(seen_order_.back());
  seen_bytes_ += key.size();
  d.recorded_key = key;
  if (seen_order_.size() <= kSeenLimit && seen_bytes_ <= kSeenBytes) return;
  while (seen_order_.size() > kSeenKeep || seen_bytes_ > kSeenKeepBytes) {
    seen_.erase(seen_order_.front());
    seen_bytes_ -= seen_order_.front().size();
    seen_order_.pop_front();
  }
  d.pruned = true;
}

Decision InboundGate::DecideOne(const InboundMessage& m, const GateContext& ctx,
                                bool after_refresh) {
  if (stopped_) {
    return Made(Verdict::kDrop, LogLevel::kDebug,
                std::string(m.group ? "Group message" : "PM") + " from " + Who(m.sender) +
                    " dropped: the bridge is stopped");
  }
  if (m.system) {
    return m.group ? Made(Verdict::kDrop, LogLevel::kDebug,
                          "Skipping system msg in group " + Who(m.group_id))
                   : Made(Verdict::kDrop);
  }
  if (m.sender_is_text && !ctx.own_account.empty() && m.sender == ctx.own_account)
    return Made(Verdict::kDrop);
  if (!m.content_filled) return Made(Verdict::kDrop);
  if (!m.refusal.empty()) {
    // Nothing of it is kept, not even as a seen key.
    return Made(
        Verdict::kDrop, LogLevel::kWarning,
        (m.group ? "Group " + Who(m.group_id) + ": message from " : std::string("PM from ")) +
            Who(m.sender) + " dropped: " + m.refusal);
  }
  const std::string key = DedupeKey(m);
  // (A held message leaves the hold before it is decided again.)
  if (!key.empty() && Seen(key)) {
    const std::string what = m.group ? "Skipping duplicate group msg" : "Skipping duplicate PM";
    return Made(Verdict::kDrop, LogLevel::kDebug,
                m.id_key.empty() ? what + " (fingerprint): from=" + Who(m.sender)
                                 : what + ": msg_id=" + m.id_text);
  }
  // Refused before anything is recorded, so a corrected copy is not taken
  // for a duplicate.
  if (!m.problem.empty()) return Made(Verdict::kMalformed, LogLevel::kNone, m.problem);
  return m.group ? DecideGroup(m, ctx, after_refresh, key)
                 : DecidePrivate(m, ctx, after_refresh, key);
}

void InboundGate::DropHeld(const std::deque<Held>::iterator& it, std::string_view why,
                           bool own_share, std::vector<std::string>& dropped) {
  const InboundMessage& h = it->message;
  const std::string sender = h.sender;
  const bool plain = it->plain;
  dropped.push_back(std::string(h.group ? "Group message" : "PM") + " from " + Who(h.sender) +
                    " waiting for the friend list dropped: " + std::string(why));
  held_bytes_ -= it->bytes;
  if (--held_per_sender_[h.sender].count == 0) {
    held_per_sender_.erase(h.sender);
    held_bytes_ -= sender.size();  // the per-sender count's key
  }
  if (!it->key.empty()) held_keys_.erase(held_keys_.find(it->key));
  held_.erase(it);
  // A line that would only have been archived asked nothing of the agent:
  // its sender has nothing to send again.
  if (!plain) GiveUp(sender, own_share, dropped);
}

void InboundGate::GiveUp(const std::string& sender, bool own_share,
                         std::vector<std::string>& dropped) {
  auto it = given_up_.find(sender);
  if (it != given_up_.end()) {
    it->second = it->second && own_share;
    return;
  }
  if (given_up_.size() >= kGivenUpSenders || given_up_bytes_ + sender.size() > kGivenUpBytes) {
    dropped.push_back("Sender " + Who(sender) +
                      " cannot be told its message waiting for the friend list was dropped: " +
                      std::to_string(given_up_.size()) + " senders are already to be told");
    return;
  }
  given_up_.emplace(sender, own_share);
  given_up_bytes_ += sender.size();
}

void InboundGate::Hold(const InboundMessage& whole, const std::string& key, const GateContext& ctx,
                       std::vector<std::string>& dropped) {
  // A message too large to hold waits as its head: its decision needs only
  // that (it is never handed to the agent), and it costs later senders no
  // more than an ordinary message.
  std::optional<InboundMessage> head;
  if (HoldCost(whole, key) > kHeldBytes) head = HeadOnly(whole, ctx.agent_name);
  const InboundMessage& m = head ? *head : whole;
  // One sender beyond its share gives up its own oldest message (and is
  // told, once the list shows it is the owner or a friend).
  // A group line that would only be archived goes before a message to the
  // agent (a private one, or one that mentions it).
  const bool plain = m.group && !MentionsAgent(ctx.agent_name, m.mentions, m.content);
  if (auto mine = held_per_sender_.find(m.sender);
      mine != held_per_sender_.end() && mine->second.count >= kHeldPerSender) {
    auto own = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->message.sender != m.sender) continue;
      if (it->plain) {
        own = it;
        break;
      }
      if (own == held_.end()) own = it;
    }
    // (The new one itself goes when it is plain and all the held ones are not.)
    if (plain && own != held_.end() && !own->plain) {
      dropped.push_back("Group message from " + Who(m.sender) +
                        " waiting for the friend list dropped: its sender has " +
                        std::to_string(kHeldPerSender) + " waiting");
      return;
    }
    if (own != held_.end()) {
      DropHeld(own, "its sender has " + std::to_string(kHeldPerSender) + " waiting", true, dropped);
    }
  }
  // Every text it holds, and its seen key twice (with the message and
  // among the held keys); a sender new to the hold also the copy of its id
  // that keys the per-sender count (a stranger's id is as long as it likes).
  const std::size_t bytes = MessageBytes(m) + 2 * key.size();
  const std::size_t sender_key = held_per_sender_.count(m.sender) == 0 ? m.sender.size() : 0;
  if (bytes + sender_key > kHeldBytes) {
    // It could never fit: held, it would cost every message after it.
    dropped.push_back(std::string(m.group ? "Group message" : "PM") + " from " + Who(m.sender) +
                      " waiting for the friend list dropped: it alone holds " +
                      std::to_string(bytes + sender_key) +
                      " bytes, more than the messages waiting for it may (" +
                      std::to_string(kHeldBytes) + ")");
    if (!plain) GiveUp(m.sender, false, dropped);
    return;
  }
  held_.push_back({m, key, bytes, plain});
  HeldSender& sender = held_per_sender_[m.sender];
  if (sender.count++ == 0) {
    sender.first = ++held_senders_seen_;
    sender.listed = ctx.friends.Contains(m.sender);
    held_bytes_ += m.sender.size();
  }
  held_bytes_ += bytes;
  if (!key.empty()) held_keys_.insert(key);
  // In all, the newest sender gives up its newest message first: a flood of
  // new ids never costs the message of a sender who wrote before it. A
  // sender on the kept list (a friend when the network last answered) goes
  // only after every sender who is not, so a flood of new ids never costs a
  // kept friend's message either. Whoever gives one up is told once the list
  // shows it is the owner or a friend.
  while (held_.size() > 1 && (held_.size() > kHeldLimit || held_bytes_ > kHeldBytes)) {
    auto newest = held_.end();
    std::uint64_t newest_first = 0;
    bool newest_listed = true;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      const HeldSender& of = held_per_sender_[it->message.sender];
      const std::uint64_t first = of.first;
      const bool listed = of.listed;
      // Of the sender chosen, its newest plain line, else its newest.
      const bool same = newest != held_.end() && it->message.sender == newest->message.sender;
      if (same ? (it->plain || !newest->plain)
               : ((newest_listed && !listed) || (listed == newest_listed && first > newest_first) ||
                  newest == held_.end())) {
        newest_first = first;
        newest_listed = listed;
        newest = it;
      }
    }
    DropHeld(newest, "the messages waiting for it are at their limit", false, dropped);
  }
}

std::optional<Verdict> InboundGate::NeedFriends(const InboundMessage& m, const GateContext& ctx,
                                                bool listed, bool after_refresh,
                                                const std::string& key,
                                                std::vector<std::string>& dropped) {
  if (after_refresh) return std::nullopt;  // decided with a list just read
  const double now = Now();
  // The network answered since this start, no later asking failed, and the
  // answer is younger than the refresh interval: only then does a listed
  // sender count as a friend without asking (a kept list alone never does).
  // (Ages are steady time: a wall clock set back or ahead never stretches
  // or shortens an answer.)
  const bool answered = FriendsConfirmed(ctx.settings.friend_refresh_sec);
  // A sender who is not on it is known to be nobody's only when no refresh
  // that may add it is under way or due.
  const bool known = listed ? answered : answered && !refreshing_ && !ctx.friends.Changed();
  // A message never passes an earlier one of its sender that waits.
  if (known && held_per_sender_.count(m.sender) == 0) return std::nullopt;
  Hold(m, key, ctx, dropped);
  if (refreshing_ || (failures_ > 0 && now < retry_at_)) return Verdict::kHeld;
  BeginRefresh();
  ctx.friends.ClearChanged();
  return Verdict::kRefreshFriends;
}

bool InboundGate::FriendsConfirmed(double refresh_sec) const {
  const double now = Now();
  return failures_ == 0 && fresh_at_ && now >= *fresh_at_ && now - *fresh_at_ < refresh_sec;
}

FriendAsk InboundGate::AskingFriends() { return {++friend_seq_, Now()}; }

void InboundGate::FriendDeleted(const std::string& id) {
  friend_deleted_[id] = ++friend_seq_;
  if (friend_deleted_.size() <= kFriendDeletionsKept) return;
  auto oldest = std::min_element(friend_deleted_.begin(), friend_deleted_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  friend_floor_ = std::max(friend_floor_, oldest->second);
  friend_deleted_.erase(oldest);
}

FriendAnswerUse InboundGate::FriendsAnswered(const FriendAsk& ask) {
  FriendAnswerUse use;
  // An answer asked before the one taken last is older news.
  if (ask.seq < friend_taken_) {
    use.take = FriendAnswerUse::Take::kOlder;
    return use;
  }
  if (ask.seq < friend_floor_) {
    use.take = FriendAnswerUse::Take::kRefused;
    return use;
  }
  friend_taken_ = ask.seq;
  // A deletion confirmed after the question is not in the answer; one
  // before it is, and later answers are newer still.
  for (auto it = friend_deleted_.begin(); it != friend_deleted_.end();) {
    if (it->second > ask.seq) {
      use.without.insert(it->first);
      ++it;
    } else {
      it = friend_deleted_.erase(it);
    }
  }
  return use;
}

void InboundGate::BeginRefresh() {
  refreshing_ = true;
  refresh_began_ = Now();
}

bool InboundGate::StartRefresh(const GateContext& ctx) {
  // A new start: what the network answered before it counts no more.
  fresh_at_.reset();
  failures_ = 0;
  retry_at_ = 0;
  if (stopped_ || refreshing_) return false;
  BeginRefresh();
  ctx.friends.ClearChanged();
  return true;
}

std::optional<Decision> InboundGate::TooLarge(const InboundMessage& m, const std::string& key,
                                              bool sender_is_friend, bool mentioned,
                                              SenderRole role) {
  const std::size_t cost = HoldCost(m, key);
  if (!sender_is_friend || cost <= kHeldBytes) return std::nullopt;
  Decision d =
      Made(Verdict::kTell, LogLevel::kWarning,
           (m.group ? "Group " + Who(m.group_id) + ": message from " : std::string("PM from ")) +
               Who(m.sender) + " not answered: it holds " + std::to_string(cost) +
               " bytes, more than a message to the agent may (" + std::to_string(kHeldBytes) +
               "); the sender is told");
  d.role = role;
  d.mentioned = mentioned;
  d.notice = kTooLargeText;
  // A group's line is the group's record, kept as the group's others are.
  if (m.group) d.archive = GroupArchive(m, role, WallNow());
  Record(key, d);
  return d;
}

std::uint64_t InboundGate::Occupy(const std::string& conversation, const std::string& sender) {
  const std::uint64_t slot = ++next_slot_;
  running_[slot] = {conversation, sender};
  running_conversations_.insert(conversation);
  ++running_per_sender_[sender];
  return slot;
}

void InboundGate::TakeSlot(const InboundMessage& m, const GateContext& ctx, Decision& d) {
  const GateSettings& s = ctx.settings;
  d.conversation = AgentConversation(m);
  // A message never passes one that waits in its conversation.
  const bool free = running_conversations_.count(d.conversation) == 0 &&
                    waiting_per_conversation_.count(d.conversation) == 0;
  auto sender_running = running_per_sender_.find(m.sender);
  const std::size_t mine = sender_running == running_per_sender_.end() ? 0 : sender_running->second;
  if (free && mine < s.running_per_sender && running_.size() < s.running_max) {
    d.verdict = Verdict::kDispatch;
    d.slot = Occupy(d.conversation, m.sender);
    return;
  }
  auto sender_waiting = waiting_per_sender_.find(m.sender);
  const std::size_t queued =
      sender_waiting == waiting_per_sender_.end() ? 0 : sender_waiting->second;
  if (queued < s.reply_queue && waiting_.size() < s.waiting_max) {
    d.verdict = Verdict::kQueue;  // Enqueue once the decision is complete
    return;
  }
  d.verdict = Verdict::kBusy;
  d.notify = told_busy_.insert(m.group ? "grp:" + m.group_id : "pm:" + m.sender).second;
}

void InboundGate::Enqueue(const InboundMessage& m, const Decision& d) {
  // What was done at the decision (its log line, its archive, the seen
  // key and the group's reply times) is not done again when it starts.
  Decision later;
  later.verdict = Verdict::kDispatch;
  later.role = d.role;
  later.mentioned = d.mentioned;
  later.conversation = d.conversation;
  waiting_.push_back({{m, std::move(later)}, m.sender});
  ++waiting_per_sender_[m.sender];
  ++waiting_per_conversation_[d.conversation];
}

namespace {

// Why a message is refused for being busy: its sender's messages waiting
// (`whose` names the sender), or all that wait.
std::string BusyCount(std::string_view whose, std::size_t queued, std::size_t all,
                      const GateSettings& s) {
  return queued >= s.reply_queue
             ? std::to_string(queued) + " of " + std::string(whose) + " messages already wait"
             : std::to_string(all) + " messages already wait in all";
}

}  // namespace

Decision InboundGate::DecidePrivate(const InboundMessage& m, const GateContext& ctx,
                                    bool after_refresh, const std::string& key) {
  if (!m.sender_top_level) {
    // Without the network's sender field the sender named inside "data" is
    // unproven: archiving under it would put words into that account's
    // conversation, which is also its agent history.
    Decision d = Made(Verdict::kDrop, LogLevel::kInfo,
                      "PM without a sender field (claims " + Who(m.sender) +
                          ") dropped: not dispatched, not archived");
    Record(key, d);
    return d;
  }
  const bool owner = !ctx.owner.empty() && m.sender == ctx.owner;
  const bool trusted = owner || ctx.friends.Contains(m.sender);
  if (!owner) {
    std::vector<std::string> dropped;
    if (std::optional<Verdict> wait = NeedFriends(m, ctx, trusted, after_refresh, key, dropped)) {
      Decision d =
          Made(*wait, LogLevel::kDebug, "PM from " + Who(m.sender) + " waits for the friend list");
      d.dropped = std::move(dropped);
      return d;
    }
    if (trusted) {
      if (std::optional<Decision> big = TooLarge(m, key, true, false, SenderRole::kFriend))
        return *big;
    }
  }
  if (!trusted) {
    Decision d =
        Made(Verdict::kArchive, LogLevel::kInfo,
             "PM from " + Who(m.sender) +
                 " archived, not dispatched: the sender is neither the owner nor a friend");
    d.archive = PrivateArchive(m, false, WallNow());
    Record(key, d);
    return d;
  }
  Decision d;
  d.role = owner ? SenderRole::kOwner : SenderRole::kFriend;
  TakeSlot(m, ctx, d);
  d.level = LogLevel::kInfo;
  if (d.verdict == Verdict::kBusy) {
    auto it = waiting_per_sender_.find(m.sender);
    d.line = "PM from " + m.sender + " not answered: " +
             BusyCount("its", it == waiting_per_sender_.end() ? 0 : it->second, waiting_.size(),
                       ctx.settings) +
             " for the agent; the sender is told to wait";
    return d;
  }
  d.line = "Inbound PM from " + m.sender + ": " + Head80(m);
  d.archive = PrivateArchive(m, true, WallNow());
  if (d.verdict == Verdict::kQueue) {
    d.line += " (waits for the reply before it)";
    Enqueue(m, d);
  }
  Record(key, d);
  return d;
}

Decision InboundGate::DecideGroup(const InboundMessage& m, const GateContext& ctx,
                                  bool after_refresh, const std::string& key) {
  const std::string& gid = m.group_id;
  Decision d;
  d.mentioned = MentionsAgent(ctx.agent_name, m.mentions, m.content);
  // Owner and friend are judged by the network's own sender field only.
  const bool owner = m.sender_top_level && !ctx.owner.empty() && m.sender == ctx.owner;
  const bool is_friend = m.sender_top_level && !owner && ctx.friends.Contains(m.sender);
  d.role = owner ? SenderRole::kOwner : is_friend ? SenderRole::kFriend : SenderRole::kOtherMember;
  d.level = LogLevel::kInfo;
  if (!owner && m.sender_top_level) {
    // Whether the sender may be answered, and the role its archived words
    // carry, both need the network's current list.
    std::vector<std::string> dropped;
    if (std::optional<Verdict> wait = NeedFriends(m, ctx, is_friend, after_refresh, key, dropped)) {
      Decision held = Made(
          *wait, LogLevel::kDebug,
          "Group " + Who(gid) + ": message from " + Who(m.sender) + " waits for the friend list");
      held.dropped = std::move(dropped);
      return held;
    }
  }
  if (is_friend && d.mentioned) {
    if (std::optional<Decision> big = TooLarge(m, key, true, true, d.role)) return *big;
  }
  if (!d.mentioned && !owner) {
    d.verdict = Verdict::kArchive;
    d.line = "Group " + Who(gid) +
             ": not @mentioned and not owner, skipping (from=" + Who(m.sender) + ")";
    d.archive = GroupArchive(m, d.role, WallNow());
    Record(key, d);
    return d;
  }
  if (!owner && !is_friend) {
    d.verdict = Verdict::kArchive;
    d.line = "Group " + Who(gid) + ": @mention from " + Who(m.sender) +
             ", who is neither the owner nor a friend, not answering";
    d.archive = GroupArchive(m, d.role, WallNow());
    Record(key, d);
    return d;
  }

  const double now = Now();
  const GroupRateLimits& limits = ctx.settings.rate;
  std::optional<double> last;
  if (auto it = group_last_.find(gid); it != group_last_.end()) last = it->second;
  GroupRateDecision rate = DecideGroupRate(now, last, group_times_[gid], d.mentioned, limits);
  if (rate.verdict == GroupRateVerdict::kCooldown) {
    d.verdict = Verdict::kCooldown;
    d.line = "Group " + gid + ": cooldown skip (last reply " +
             Number(std::nearbyint(rate.since_last)) + "s ago, need " +
             Number(limits.cooldown_sec) + "s)";
    return d;
  }
  if (rate.verdict == GroupRateVerdict::kCapped) {
    d.verdict = Verdict::kCapped;
    d.level = LogLevel::kWarning;
    d.line = "Group " + gid + ": rate limit exceeded (" + std::to_string(rate.window.size()) + "/" +
             std::to_string(rate.cap) + " in " + Number(limits.window_sec) + "s), skipping";
    return d;
  }
  TakeSlot(m, ctx, d);
  if (d.verdict == Verdict::kBusy) {
    auto it = waiting_per_sender_.find(m.sender);
    d.line = "Group " + gid + ": " +
             BusyCount(m.sender + "'s", it == waiting_per_sender_.end() ? 0 : it->second,
                       waiting_.size(), ctx.settings) +
             " for the agent; " + m.sender + " is told to wait";
    return d;
  }
  // The reply slot counts from here, whatever the reply's outcome.
  rate.window.push_back(now);
  group_times_[gid] = rate.window;
  group_last_[gid] = now;
  // What people read is wall time: each reply's moment as the wall clock
  // names it now.
  const double wall = WallNow();
  d.now = wall;
  d.group_window.reserve(rate.window.size());
  for (double t : rate.window) d.group_window.push_back(wall - (now - t));
  d.line = "Inbound group msg in " + gid + " from " + m.sender +
           " (reply=" + (owner && !d.mentioned ? "owner" : "@mention") + "): " + Head80(m);
  if (d.verdict == Verdict::kQueue) {
    d.line += " (waits for the reply before it)";
    Enqueue(m, d);
  }
  Record(key, d);
  return d;
}

RefreshOutcome InboundGate::FriendsRefreshed(bool ok, const GateContext& ctx,
                                             std::optional<double> asked_at) {
  refreshing_ = false;
  RefreshOutcome out;
  if (stopped_) return out;
  if (!ok) {
    // Nothing is decided on a list not known: the held messages wait for
    // the next refresh, after a wait that grows with each failure.
    ++failures_;
    // The wait grows, but never past the refresh interval: once the
    // network answers again, a friend who waits is answered within one.
    double wait = RetryDelay(ctx.settings.refresh_retry, failures_ - 1);
    if (ctx.settings.friend_refresh_sec > 0) wait = std::min(wait, ctx.settings.friend_refresh_sec);
    retry_at_ = Now() + wait;
    // Asked again then even when nothing waits yet: a message that comes
    // within the wait is held, and must not wait for a later message to ask.
    out.retry_in_sec = wait;
    return out;
  }
  // The answer is as old as the question.
  fresh_at_ = asked_at.value_or(refresh_began_);
  failures_ = 0;
  return DecideHeld(ctx);
}

std::vector<std::string> InboundGate::HeldListedUntold() {
  std::vector<std::string> out;
  for (const Held& h : held_) {
    if (h.plain) continue;  // a line only archived asked the agent nothing
    auto sender = held_per_sender_.find(h.message.sender);
    if (sender == held_per_sender_.end() || !sender->second.listed) continue;
    if (told_held_.insert(h.message.sender).second) out.push_back(h.message.sender);
  }
  return out;
}

RefreshOutcome InboundGate::DecideHeld(const GateContext& ctx) {
  RefreshOutcome out;
  if (stopped_) return out;
  told_held_.clear();
  std::deque<Held> held;
  held.swap(held_);
  held_keys_.clear();
  held_per_sender_.clear();
  held_bytes_ = 0;
  std::map<std::string, bool> given_up;
  given_up.swap(given_up_);
  given_up_bytes_ = 0;
  out.decided.reserve(held.size() + given_up.size());
  for (Held& h : held) {
    Decision d = DecideOne(h.message, ctx, true);
    out.decided.push_back({std::move(h.message), std::move(d)});
  }
  // The owner and friends among those who gave up messages are told, once;
  // anyone else is not written to.
  for (const auto& [sender, own_share] : given_up) {
    if ((ctx.owner.empty() || sender != ctx.owner) && !ctx.friends.Contains(sender)) continue;
    InboundMessage m;
    m.sender = sender;
    m.sender_is_text = true;
    m.sender_top_level = true;
    Decision d =
        Made(Verdict::kTell, LogLevel::kWarning,
             "Messages from " + sender + " that waited for the friend list were given up (" +
                 (own_share ? "more than " + std::to_string(kHeldPerSender) + " at once"
                            : std::string("the messages waiting for it were at their "
                                          "limit")) +
                 "); the sender is told");
    d.notice = own_share ? kHeldDroppedText : kHeldFullText;
    out.decided.push_back({std::move(m), std::move(d)});
  }
  return out;
}

bool InboundGate::BeginRetry() {
  if (stopped_ || refreshing_) return false;
  if (held_.empty()) {
    // The wait is over by the loop's timer, whatever the wall clock says (set
    // back, or a moment behind): the next message asks, as no timer will.
    retry_at_ = std::numeric_limits<double>::lowest();
    return false;
  }
  BeginRefresh();
  return true;
}

void InboundGate::FriendsKnown(double asked_at) {
  fresh_at_ = asked_at;
  failures_ = 0;
}

std::vector<HeldDecision> InboundGate::ReplyEnded(std::uint64_t slot,
                                                  const GateSettings& settings) {
  return NextWaiting(slot, settings, nullptr);
}

std::vector<HeldDecision> InboundGate::ReplyEnded(std::uint64_t slot, const GateContext& ctx) {
  return NextWaiting(slot, ctx.settings, &ctx);
}

std::vector<HeldDecision> InboundGate::NextWaiting(std::uint64_t slot, const GateSettings& settings,
                                                   const GateContext* ctx) {
  std::vector<HeldDecision> out;
  auto it = running_.find(slot);
  if (it == running_.end()) return out;  // taken back by a stop, or never given
  running_conversations_.erase(running_conversations_.find(it->second.conversation));
  if (--running_per_sender_[it->second.sender] == 0) running_per_sender_.erase(it->second.sender);
  running_.erase(it);
  // Every waiting message that may start now starts, in order; one that
  // may not holds back the later ones of its conversation.
  std::set<std::string> blocked;
  for (auto w = waiting_.begin(); w != waiting_.end();) {
    const std::string conv = w->held.decision.conversation;
    // Who may reach the agent is decided again when its turn comes: a
    // friend removed while its messages waited is not answered.
    if (ctx != nullptr && (ctx->owner.empty() || w->sender != ctx->owner) &&
        !ctx->friends.Contains(w->sender)) {
      HeldDecision gone = std::move(w->held);
      const InboundMessage& m = gone.message;
      gone.decision =
          Made(Verdict::kDrop, LogLevel::kInfo,
               (m.group ? "Group " + m.group_id + ": message from " : "PM from ") + m.sender +
                   " that waited for the reply before it dropped: the sender is no "
                   "longer the owner or a friend");
      if (--waiting_per_sender_[w->sender] == 0) waiting_per_sender_.erase(w->sender);
      if (--waiting_per_conversation_[conv] == 0) waiting_per_conversation_.erase(conv);
      w = waiting_.erase(w);
      out.push_back(std::move(gone));
      continue;
    }
    auto sender_running = running_per_sender_.find(w->sender);
    const std::size_t mine =
        sender_running == running_per_sender_.end() ? 0 : sender_running->second;
    if (blocked.count(conv) != 0 || running_conversations_.count(conv) != 0 ||
        mine >= settings.running_per_sender || running_.size() >= settings.running_max) {
      blocked.insert(conv);
      ++w;
      continue;
    }
    HeldDecision next = std::move(w->held);
    next.decision.slot = Occupy(conv, w->sender);
    if (--waiting_per_sender_[w->sender] == 0) waiting_per_sender_.erase(w->sender);
    if (--waiting_per_conversation_[conv] == 0) waiting_per_conversation_.erase(conv);
    w = waiting_.erase(w);
    out.push_back(std::move(next));
  }
  if (!out.empty()) told_busy_.clear();  // places are free again: a later refusal is news
  return out;
}

StopOutcome InboundGate::Stop() {
  StopOutcome out{running_.size(), waiting_.size(), held_.size()};
  stopped_ = true;
  ++runs_;
  held_.clear();
  held_keys_.clear();
  held_per_sender_.clear();
  given_up_.clear();
  given_up_bytes_ = 0;
  held_bytes_ = 0;
  refreshing_ = false;
  failures_ = 0;
  fresh_at_.reset();
  running_.clear();
  running_conversations_.clear();
  running_per_sender_.clear();
  waiting_.clear();
  waiting_per_sender_.clear();
  waiting_per_conversation_.clear();
  told_busy_.clear();
  told_held_.clear();
  return out;
}

}  // namespace quillon::bridge
