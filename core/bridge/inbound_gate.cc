// Safety contract: see inbound_gate.h.
#include "core/bridge/inbound_gate.h"

#include <cmath>
#include <cstdio>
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

Decision Made(Verdict verdict, LogLevel level = LogLevel::kNone, std::string line = "") {
  Decision d;
  d.verdict = verdict;
  d.level = level;
  d.line = std::move(line);
  return d;
}

}  // namespace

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

bool InboundGate::Seen(const std::string& key) const {
  if (seen_.count(key) != 0) return true;
  for (const InboundMessage& h : held_) {
    if (DedupeKey(h) == key) return true;
  }
  return false;
}

void InboundGate::Record(const std::string& key, Decision& d) {
  if (key.empty() || !seen_.insert(key).second) return;
  seen_order_.push_back(key);
  d.recorded_key = key;
  if (seen_.size() <= kSeenLimit) return;
  while (seen_order_.size() > kSeenKeep) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  d.pruned = true;
}

Decision InboundGate::DecideOne(const InboundMessage& m, const GateContext& ctx,
                                bool after_refresh) {
  if (m.system) {
    return m.group ? Made(Verdict::kDrop, LogLevel::kDebug,
                          "Skipping system msg in group " + m.group_id)
                   : Made(Verdict::kDrop);
  }
  if (m.sender_is_text && !ctx.own_account.empty() && m.sender == ctx.own_account)
    return Made(Verdict::kDrop);
  if (!m.content_filled) return Made(Verdict::kDrop);
  const std::string key = DedupeKey(m);
  if (!key.empty() && Seen(key)) {
    const std::string what = m.group ? "Skipping duplicate group msg" : "Skipping duplicate PM";
    return Made(Verdict::kDrop, LogLevel::kDebug,
                m.id_key.empty() ? what + " (fingerprint): from=" + m.sender
                                 : what + ": msg_id=" + m.id_text);
  }
  // Refused before anything is recorded, so a corrected copy is not taken
  // for a duplicate.
  if (!m.problem.empty()) return Made(Verdict::kMalformed, LogLevel::kNone, m.problem);
  return m.group ? DecideGroup(m, ctx, after_refresh, key)
                 : DecidePrivate(m, ctx, after_refresh, key);
}

std::optional<Verdict> InboundGate::NeedFriends(const InboundMessage& m, const GateContext& ctx,
                                                bool after_refresh) {
  if (after_refresh) return std::nullopt;
  if (refreshing_) {
    if (held_.size() >= kHeldLimit) return std::nullopt;
    held_.push_back(m);
    return Verdict::kHeld;
  }
  const bool due = ctx.friends.Changed() || !fresh_at_ ||
                   clock_.WallSeconds() - *fresh_at_ >= ctx.settings.friend_refresh_sec;
  if (!due) return std::nullopt;
  refreshing_ = true;
  ctx.friends.ClearChanged();
  held_.push_back(m);
  return Verdict::kRefreshFriends;
}

void InboundGate::TakeSlot(const InboundMessage& m, const GateContext& ctx, Decision& d) {
  d.conversation = AgentConversation(m);
  auto it = slots_.find(d.conversation);
  if (it == slots_.end()) {
    slots_[d.conversation];
    d.verdict = Verdict::kDispatch;
  } else if (it->second.size() < ctx.settings.reply_queue) {
    d.verdict = Verdict::kQueue;  // the caller adds it to the queue once decided
  } else {
    d.verdict = Verdict::kBusy;
    d.notify = told_busy_.insert(d.conversation).second;
  }
}

Decision InboundGate::DecidePrivate(const InboundMessage& m, const GateContext& ctx,
                                    bool after_refresh, const std::string& key) {
  if (!m.sender_top_level) {
    // Without the network's sender field the sender named inside "data" is
    // unproven: archiving under it would put words into that account's
    // conversation, which is also its agent history.
    Decision d = Made(Verdict::kDrop, LogLevel::kInfo,
                      "PM without a sender field (claims " + m.sender +
                          ") dropped: not dispatched, not archived");
    Record(key, d);
    return d;
  }
  const bool owner = !ctx.owner.empty() && m.sender == ctx.owner;
  const bool trusted = owner || ctx.friends.Contains(m.sender);
  if (!trusted) {
    if (std::optional<Verdict> wait = NeedFriends(m, ctx, after_refresh)) {
      return Made(*wait, LogLevel::kDebug, "PM from " + m.sender + " waits for the friend list");
    }
    Decision d =
        Made(Verdict::kArchive, LogLevel::kInfo,
             "PM from " + m.sender +
                 " archived, not dispatched: the sender is neither the owner nor a friend");
    Record(key, d);
    return d;
  }
  Decision d;
  d.role = owner ? SenderRole::kOwner : SenderRole::kFriend;
  TakeSlot(m, ctx, d);
  d.level = LogLevel::kInfo;
  if (d.verdict == Verdict::kBusy) {
    d.line = "PM from " + m.sender + " not answered: " + std::to_string(waiting(d.conversation)) +
             " messages already wait in " + d.conversation + "; the sender is told to wait";
    return d;
  }
  d.line = "Inbound PM from " + m.sender + ": " + Head80(m);
  if (d.verdict == Verdict::kQueue) {
    d.line += " (waits for the reply before it)";
    slots_[d.conversation].push_back({m, d});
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
  if (!owner && !is_friend && m.sender_top_level) {
    // Whether the sender may be answered, and the role its archived words
    // carry, both need the list.
    if (std::optional<Verdict> wait = NeedFriends(m, ctx, after_refresh)) {
      return Made(*wait, LogLevel::kDebug,
                  "Group " + gid + ": message from " + m.sender + " waits for the friend list");
    }
  }
  if (!d.mentioned && !owner) {
    d.verdict = Verdict::kArchive;
    d.line = "Group " + gid + ": not @mentioned and not owner, skipping (from=" + m.sender + ")";
    Record(key, d);
    return d;
  }
  if (!owner && !is_friend) {
    d.verdict = Verdict::kArchive;
    d.line = "Group " + gid + ": @mention from " + m.sender +
             ", who is neither the owner nor a friend, not answering";
    Record(key, d);
    return d;
  }

  const double now = clock_.WallSeconds();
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
    d.line = "Group " + gid + ": " + std::to_string(waiting(d.conversation)) +
             " messages already wait for the agent; " + m.sender + " is told to wait";
    return d;
  }
  // The reply slot counts from here, whatever the reply's outcome.
  rate.window.push_back(now);
  group_times_[gid] = rate.window;
  group_last_[gid] = now;
  d.now = now;
  d.group_window = std::move(rate.window);
  d.line = "Inbound group msg in " + gid + " from " + m.sender +
           " (reply=" + (owner && !d.mentioned ? "owner" : "@mention") + "): " + Head80(m);
  if (d.verdict == Verdict::kQueue) {
    d.line += " (waits for the reply before it)";
    slots_[d.conversation].push_back({m, d});
  }
  Record(key, d);
  return d;
}

std::vector<HeldDecision> InboundGate::FriendsRefreshed(bool ok, const GateContext& ctx) {
  refreshing_ = false;
  if (ok) {
    fresh_at_ = clock_.WallSeconds();
  } else {
    fresh_at_.reset();  // the next message that needs the list asks again
  }
  std::deque<InboundMessage> held;
  held.swap(held_);
  std::vector<HeldDecision> out;
  out.reserve(held.size());
  for (InboundMessage& m : held) {
    Decision d = DecideOne(m, ctx, true);
    out.push_back({std::move(m), std::move(d)});
  }
  return out;
}

std::optional<HeldDecision> InboundGate::ReplyEnded(const std::string& conversation) {
  told_busy_.erase(conversation);  // a place is free again: a later refusal is news
  auto it = slots_.find(conversation);
  if (it == slots_.end()) return std::nullopt;
  if (it->second.empty()) {
    slots_.erase(it);
    return std::nullopt;
  }
  HeldDecision next = std::move(it->second.front());
  it->second.pop_front();
  next.decision.verdict = Verdict::kDispatch;
  return next;
}

std::size_t InboundGate::waiting(const std::string& conversation) const {
  auto it = slots_.find(conversation);
  return it == slots_.end() ? 0 : it->second.size();
}

}  // namespace quillon::bridge
