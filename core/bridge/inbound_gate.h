// The one place that decides what becomes of an inbound message: whether
// it is a copy already seen, whether its sender may reach the agent (the
// bound owner and the network's friends of the agent; the friend list is
// asked again when it may be out of date, and messages wait for that
// answer), whether a group message addresses the agent, the group's
// cooldown and reply cap, and the reply slots (one running reply per
// conversation, later messages waiting their turn in order).
//
// Safety contract: the agent can read files and run commands, so only the
// owner and friends, judged by the network's own sender field, are ever
// answered; everyone else is archived. Every collection is bounded: the
// seen keys (newest 500 kept once past 1000), the messages held for a
// friend-list refresh, the messages waiting per conversation (a sender
// beyond it is told to wait). Time comes from the injected clock. Not
// thread-safe: one caller at a time (the bridge's event-loop thread).
#ifndef QUILLON_CORE_BRIDGE_INBOUND_GATE_H_
#define QUILLON_CORE_BRIDGE_INBOUND_GATE_H_

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/bridge/agent_text.h"
#include "core/bridge/inbound_message.h"
#include "core/bridge/inbound_rules.h"

namespace quillon::bridge {

inline constexpr std::size_t kSeenLimit = 1000;  // past this many seen keys ...
inline constexpr std::size_t kSeenKeep = 500;    // ... the newest this many are kept
inline constexpr std::size_t kHeldLimit = 100;   // messages waiting for a friend-list refresh

// The agent's friends as the service keeps them (the panel's friend
// operations change the list too).
class FriendList {
 public:
  virtual ~FriendList() = default;
  virtual bool Contains(std::string_view account) const = 0;
  // True when something (a start, a friend operation) changed the list
  // since the last refresh began.
  virtual bool Changed() const = 0;
  virtual void ClearChanged() = 0;
};

// The account id of one entry of the network's friend list when it is an
// accepted friend: a text entry, or an object with "account_id",
// "accountId" or "friend_id" whose "status", when given, is not a pending
// or refused one.
std::optional<std::string> AcceptedFriendId(const JsonValue& entry);

struct GateSettings {
  GroupRateLimits rate;
  double friend_refresh_sec = 30;  // an unknown sender asks the network again at most this often
  std::size_t reply_queue = 8;     // messages that may wait per conversation
};

// What a decision reads of the service, afresh each time.
struct GateContext {
  std::string_view own_account;  // the agent's account, "" when unknown
  std::string_view owner;        // the bound owner, "" when none
  std::string_view agent_name;   // for the mention rule
  FriendList& friends;
  GateSettings settings;
};

enum class Verdict {
  kDrop,  // not taken: a system, own, empty or duplicate message, or one without a network sender
  kMalformed,       // cannot be handed on; `line` says why
  kArchive,         // archived, not answered
  kDispatch,        // answered now; the conversation's reply slot is taken
  kQueue,           // answered when the conversation's running reply ends
  kBusy,            // the conversation has too many waiting: the sender is told to wait
  kCooldown,        // group cooldown
  kCapped,          // group reply cap
  kRefreshFriends,  // the caller refreshes the friend list, then calls FriendsRefreshed
  kHeld,            // waits for the friend-list refresh under way
};

enum class LogLevel { kNone, kDebug, kInfo, kWarning };

struct Decision {
  Verdict verdict = Verdict::kDrop;
  LogLevel level = LogLevel::kNone;
  std::string line;  // the log line of the decision
  SenderRole role = SenderRole::kOtherMember;
  bool mentioned = false;
  std::string conversation;  // the reply slot's conversation (dispatch, queue, busy)
  // kBusy: whether the sender is to be told (once while the conversation
  // stays full, so a flood does not become a flood of notices).
  bool notify = false;
  // Recorded by this decision: the seen key ("" when none), and whether
  // the seen keys were pruned to the newest kSeenKeep.
  std::string recorded_key;
  bool pruned = false;
  // An answered group message: its time and the group's reply times now.
  double now = 0;
  std::vector<double> group_window;
};

struct HeldDecision {
  InboundMessage message;
  Decision decision;
};

class InboundGate {
 public:
  explicit InboundGate(const Clock& clock) : clock_(clock) {}

  Decision Decide(const InboundMessage& m, const GateContext& ctx);

  // The refresh asked for by kRefreshFriends ended. On success the list
  // counts as fresh; after a failure the next message that needs it asks
  // again. The messages held for it are decided now, in arrival order.
  std::vector<HeldDecision> FriendsRefreshed(bool ok, const GateContext& ctx);

  // The friend list was read some other way (the panel asked for it).
  void FriendsKnown() { fresh_at_ = clock_.WallSeconds(); }

  // The running reply of `conversation` ended (or never started). Answers
  // the next waiting message with its decision; its reply now holds the
  // slot.
  std::optional<HeldDecision> ReplyEnded(const std::string& conversation);

  // The seen keys, oldest first.
  const std::deque<std::string>& seen() const { return seen_order_; }
  bool refreshing() const { return refreshing_; }
  std::size_t held() const { return held_.size(); }
  // Replies running and messages waiting in `conversation`.
  bool running(const std::string& conversation) const { return slots_.count(conversation) != 0; }
  std::size_t waiting(const std::string& conversation) const;

 private:
  Decision DecideOne(const InboundMessage& m, const GateContext& ctx, bool after_refresh);
  Decision DecidePrivate(const InboundMessage& m, const GateContext& ctx, bool after_refresh,
                         const std::string& key);
  Decision DecideGroup(const InboundMessage& m, const GateContext& ctx, bool after_refresh,
                       const std::string& key);
  // For a sender who is neither the owner nor on the list: kHeld or
  // kRefreshFriends when the list should be asked first, else nothing.
  std::optional<Verdict> NeedFriends(const InboundMessage& m, const GateContext& ctx,
                                     bool after_refresh);
  // Sets kDispatch (the slot is now taken), kQueue or kBusy.
  void TakeSlot(const InboundMessage& m, const GateContext& ctx, Decision& d);
  void Record(const std::string& key, Decision& d);
  bool Seen(const std::string& key) const;

  const Clock& clock_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seen_order_;
  bool refreshing_ = false;
  std::optional<double> fresh_at_;
  std::deque<InboundMessage> held_;
  std::map<std::string, std::deque<HeldDecision>>
      slots_;                        // running conversations and their waiting messages
  std::set<std::string> told_busy_;  // full conversations whose sender was told
  std::map<std::string, double> group_last_;
  std::map<std::string, std::vector<double>> group_times_;
};

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_INBOUND_GATE_H_
