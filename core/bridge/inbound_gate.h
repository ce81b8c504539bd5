// The one place that decides what becomes of an inbound message: whether
// it is a copy already seen, whether its sender may reach the agent (the
// bound owner and the network's friends of the agent; the friend list is
// asked again when it may be out of date, and messages wait for that
// answer), whether a group message addresses the agent, the group's
// cooldown and reply cap, the reply slots (one running reply per
// conversation, a bounded number per sender and in all, later messages
// waiting their turn in order), what is archived of each message, and the
// stop that drops whatever has not started.
//
// Safety contract: the agent can read files and run commands, so only the
// owner and friends, judged by the network's own sender field, are ever
// answered; everyone else is archived. A message too large to hold for the
// list (kHeldBytes) is never handed to the agent from anyone but the owner,
// decided alike whether the list was fresh or asked. A friend is whom the network's
// answer since this start names while that answer is younger than the
// refresh interval and no asking failed since: a kept list alone, a list
// whose asking fails or hangs, and an older answer never make anyone but
// the owner a friend. While the list is not known nothing but the owner's
// is decided and nothing is recorded as seen: such messages wait, in
// order, and a failed refresh is asked again after a growing wait. Every collection is bounded, and
// in bytes where it holds what a sender chose: the seen keys (in keys and bytes), the messages held
// for the friend list (per sender and in all, in messages and in the bytes of every field and key
// they hold; past it the newest sender's newest message goes, so a flood of new ids cannot push out
// the message of a sender who wrote before it, and a sender past its own share gives up its own
// oldest; either gives up a group line that is only archived before a message to the agent, and one
// who gave up a message to the agent is told so once known as the owner or a friend), the replies
// running (per sender and in all) and waiting (per sender and in all; a
// sender beyond it is told to wait, once). Time comes from the injected
// clock: every wait, age and rate is measured on its steady time (a wall
// clock set back or ahead changes none of them), and only what people see
// (the archive's stamps, the group reply times written through) is wall
// time. Not thread-safe: one caller at a time (the bridge's event-loop
// thread).
#ifndef QUILLON_CORE_BRIDGE_INBOUND_GATE_H_
#define QUILLON_CORE_BRIDGE_INBOUND_GATE_H_

#include <cstddef>
#include <cstdint>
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
#include "core/bridge/archive_book.h"
#include "core/bridge/inbound_message.h"
#include "core/bridge/inbound_rules.h"
#include "core/bridge/lifecycle.h"

namespace quillon::bridge {

// Past this many seen keys, or this many bytes of them, the newest within
// kSeenKeep keys and kSeenKeepBytes are kept. A key longer than
// kSeenKeyBytes (a fingerprint of a sender or group id of kilobytes) is
// not kept at all, so long keys never push out others sooner than the
// count does.
inline constexpr std::size_t kSeenLimit = 1000;
inline constexpr std::size_t kSeenKeyBytes = 2048;
inline constexpr std::size_t kSeenBytes = kSeenLimit * kSeenKeyBytes;
inline constexpr std::size_t kSeenKeep = 500;
inline constexpr std::size_t kSeenKeepBytes = kSeenKeep * kSeenKeyBytes;
// Messages held while the friend list is not known: in all, per sender,
// and the bytes they hold in all (every text of the message, its seen key
// twice: MessageBytes plus the key's).
inline constexpr std::size_t kHeldLimit = 512;
inline constexpr std::size_t kHeldPerSender = 16;
inline constexpr std::size_t kHeldBytes = 1024 * 1024;
// Senders who gave up a held message and are told once the list shows them
// the owner or a friend: at most this many, and this many bytes of ids.
inline constexpr std::size_t kGivenUpSenders = 16384;
inline constexpr std::size_t kGivenUpBytes = 1024 * 1024;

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

// The friend list of the last successful refresh, kept in the bridge's
// private folder (at most this many bytes; a larger list is not kept). It
// is names only: after a restart its friends wait for the network's answer
// like anyone, and a flood of new ids never pushes their messages out.
inline constexpr std::size_t kFriendListFileBytes = 1024 * 1024;
// {"account_id": <the agent's account>, "friends": [ids, sorted]}.
std::string FriendListText(std::string_view account, std::vector<std::string> friends);
// The friends the text names when it is the list of `account` (another
// agent's list, or text that cannot be read, names none).
std::vector<std::string> FriendListOf(std::string_view text, std::string_view account);

// The account id of one entry of the network's friend list when it is an
// accepted friend: a text entry, or an object with "account_id",
// "accountId" or "friend_id" whose "status", when given, is not a pending
// or refused one.
std::optional<std::string> AcceptedFriendId(const JsonValue& entry);

// One request for the friend list (a refresh or the panel's): its place
// among the requests and the deletions the network confirmed, and when it
// was asked (its answer is as old as that).
struct FriendAsk {
  std::uint64_t seq = 0;
  double at = 0;
};
// What an answer to the friend list is worth when it comes (answers and
// deletions may pass each other on the way).
struct FriendAnswerUse {
  enum class Take {
    kTake,     // the list now, without `without`
    kOlder,    // an answer asked after it was taken already: the list stays
    kRefused,  // asked before deletions no longer remembered: not taken
  };
  Take take = Take::kTake;
  std::set<std::string> without;  // ids whose deletion the network confirmed after it was asked
};
// Deletions remembered until an answer asked after them is taken; past
// this many the oldest is forgotten and an answer asked before it refused.
inline constexpr std::size_t kFriendDeletionsKept = 1024;

struct GateSettings {
  GroupRateLimits rate;
  // How long the network's answer counts, from when it was asked: past it
  // any sender but the owner asks again (an unknown one also when the list
  // changed).
  double friend_refresh_sec = 30;
  // The wait before asking again after a failed refresh: first_retry_sec,
  // doubling per failure up to max_retry_sec (check_sec is not used).
  WatchTimers refresh_retry;
  std::size_t reply_queue = 8;         // messages that may wait per sender
  std::size_t running_per_sender = 2;  // replies that may run at once for one sender
  std::size_t running_max = 8;         // replies that may run at once in all
  std::size_t waiting_max = 64;        // messages that may wait in all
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
  kDrop,  // not taken: a system, own, empty or duplicate message, one without a network sender, or
          // the bridge is stopped
  kMalformed,       // cannot be handed on; `line` says why
  kArchive,         // archived, not answered
  kDispatch,        // answered now; `slot` is the reply's slot
  kQueue,           // answered when a reply slot is free for it
  kBusy,            // too many wait already: the sender is told to wait
  kCooldown,        // group cooldown
  kCapped,          // group reply cap
  kRefreshFriends,  // the caller refreshes the friend list, then calls FriendsRefreshed
  kHeld,            // waits until the friend list is known
  kTell,            // nothing to answer: the sender is told `notice` privately
};

// What the owner or a friend is told when messages of theirs that waited
// for the friend list were given up (more came at once than the bridge
// keeps of one sender).
inline constexpr const char* kHeldDroppedText =
    "[Busy] The IDE agent received more of your messages at once than it keeps while it checks "
    "its friend list, and some were not kept. Please send again the ones it does not answer.";

// What they are told when a message of theirs was given up because the
// messages waiting for the friend list were at their limit in all.
inline constexpr const char* kHeldFullText =
    "[Busy] The IDE agent received more messages than it keeps while it checks its friend list, "
    "and some of yours were not kept. Please send again the ones it does not answer.";

// What the owner or a friend is told when a message of theirs is larger
// than a message held for the friend list may be (kHeldBytes, every field
// counted): not handed to the agent, whether the list is known or asked.
inline constexpr const char* kTooLargeText =
    "[Error] The IDE agent takes messages of at most 1 MiB (1048576 bytes, its sender and ids "
    "counted), and this one was larger, so it was not answered. Please send a shorter message.";

enum class LogLevel { kNone, kDebug, kInfo, kWarning };

struct Decision {
  Verdict verdict = Verdict::kDrop;
  LogLevel level = LogLevel::kNone;
  std::string line;  // the log line of the decision
  SenderRole role = SenderRole::kOtherMember;
  bool mentioned = false;
  std::string conversation;  // the reply's conversation (dispatch, queue, busy)
  std::uint64_t slot = 0;    // kDispatch: given back through ReplyEnded when the reply ends
  // kBusy: whether the sender is to be told (once while it stays refused,
  // so a flood does not become a flood of notices).
  bool notify = false;
  // Recorded by this decision: the seen key ("" when none, or when it is
  // longer than kSeenKeyBytes), and whether the seen keys were pruned to
  // the newest within kSeenKeep / kSeenKeepBytes.
  std::string recorded_key;
  bool pruned = false;
  // An answered group message: its time and the group's reply times now,
  // in wall time (for people to read: the rates are kept in steady time).
  double now = 0;
  std::vector<double> group_window;
  // What to store of the message, when anything.
  std::optional<ArchiveEntry> archive;
  // Warning lines for held messages given up to keep the hold within
  // its bounds.
  std::vector<std::string> dropped;
  // kTell: the text the sender is told.
  std::string notice;
};

struct HeldDecision {
  InboundMessage message;
  Decision decision;
};

// What a friend-list refresh that ended brings: the held messages decided
// (after a success), or when to ask again (after a failure; the caller
// asks then when messages wait).
struct RefreshOutcome {
  std::vector<HeldDecision> decided;
  std::optional<double> retry_in_sec;
};

// What a stop dropped.
struct StopOutcome {
  std::size_t running = 0;  // replies whose slots were taken back (the caller cancels them)
  std::size_t waiting = 0;  // messages waiting for a slot
  std::size_t held = 0;     // messages waiting for the friend list
};

class InboundGate {
 public:
  explicit InboundGate(const Clock& clock) : clock_(clock) {}
  // Not copied: the seen keys' set views the strings of this gate's own
  // list, and a copy's would view the original's.
  InboundGate(const InboundGate&) = delete;
  InboundGate& operator=(const InboundGate&) = delete;

  Decision Decide(const InboundMessage& m, const GateContext& ctx);

  // The refresh asked for by kRefreshFriends (or BeginRetry) ended. On
  // success the list counts as fresh and the held messages are decided, in
  // arrival order; after a failure they keep waiting, and the next refresh
  // is due after the retry wait.
  // `asked_at`: when the answer that decides was asked (default: when the
  // refresh began).
  RefreshOutcome FriendsRefreshed(bool ok, const GateContext& ctx,
                                  std::optional<double> asked_at = std::nullopt);
  // The retry wait ran out: true when the caller is to refresh now (messages
  // wait and no refresh is under way); with nothing waiting, the next
  // message asks.
  bool BeginRetry();
  // A start: what the network answered before counts no more (the kept list
  // is only a list of names until the network confirms it), and the list is
  // asked now. True when the caller is to refresh (one is not under way).
  bool StartRefresh(const GateContext& ctx);

  // The senders to tell to wait while the list cannot be asked: of the
  // messages held for it, those to the agent whose senders were on the
  // kept list when they came, each sender once until the held messages
  // are decided (or a stop drops them).
  std::vector<std::string> HeldListedUntold();

  // The friend list was read some other way (the panel asked for it at
  // `asked_at`).
  void FriendsKnown(double asked_at);
  // The held messages decided on the list as it is now (the panel read it:
  // it decides them as a refresh's answer does, also while a refresh is
  // under way); the owner and friends among those who gave up messages are
  // told.
  RefreshOutcome DecideHeld(const GateContext& ctx);
  void FriendsKnown() { FriendsKnown(Now()); }  // asked just now
  // A request for the friend list goes out (a refresh or the panel's).
  FriendAsk AskingFriends();
  // The network confirmed the deletion of `id` (the panel's delete_friend):
  // an answer asked before it never names it again.
  void FriendDeleted(const std::string& id);
  // The network confirmed an addition (the panel's add_friend or
  // accept_friend_request): an answer asked before it may not name the new
  // friend, so it does not make the list current for unknown senders.
  void FriendAdded() { friend_added_ = ++friend_seq_; }
  bool KnowsAdditions(const FriendAsk& ask) const { return ask.seq > friend_added_; }
  // An answer to `ask` came: whether it is taken, and without which ids.
  FriendAnswerUse FriendsAnswered(const FriendAsk& ask);
  // Whether a listed name is a friend now: the network answered since this
  // start, no asking failed since and the answer is younger than
  // `refresh_sec` (one from the future is old).
  bool FriendsConfirmed(double refresh_sec) const;

  // The reply holding `slot` ended (or never started). Answers the waiting
  // messages that may start now, in order, each with its slot; their
  // archive and log line were handled when they were queued.
  std::vector<HeldDecision> ReplyEnded(std::uint64_t slot, const GateSettings& settings);
  // The same, and a waiting message whose sender is neither the owner nor
  // on the list now (deleted on the panel, or no longer in the network's
  // answer) is dropped (kDrop, with its line) instead of answered.
  std::vector<HeldDecision> ReplyEnded(std::uint64_t slot, const GateContext& ctx);

  // The bridge stopped: whatever waits is dropped, the running slots are
  // taken back, and until Resume every message is dropped unrecorded.
  StopOutcome Stop();
  void Resume() { stopped_ = false; }
  // Counts the stops: a friend-list request of an earlier run (one that
  // outlived its stop) decides nothing in this one.
  std::uint64_t run() const { return runs_; }
  bool stopped() const { return stopped_; }

  // The seen keys, oldest first, and their bytes.
  const std::deque<std::string>& seen() const { return seen_order_; }
  std::size_t seen_bytes() const { return seen_bytes_; }
  std::size_t held_bytes() const { return held_bytes_; }
  bool refreshing() const { return refreshing_; }
  std::size_t held() const { return held_.size(); }
  std::size_t running() const { return running_.size(); }
  bool running(const std::string& conversation) const {
    return running_conversations_.count(conversation) != 0;
  }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Held {
    InboundMessage message;
    std::string key;
    std::size_t bytes = 0;
    bool plain = false;  // a group line that would only be archived
  };
  struct HeldSender {
    std::size_t count = 0;    // its messages held
    std::uint64_t first = 0;  // when it entered the hold (a newer sender has a larger one)
    bool listed = false;      // on the (kept) list when it entered the hold
  };
  struct Running {
    std::string conversation;
    std::string sender;
  };
  struct Waiting {
    HeldDecision held;
    std::string sender;
  };

  Decision DecideOne(const InboundMessage& m, const GateContext& ctx, bool after_refresh);
  Decision DecidePrivate(const InboundMessage& m, const GateContext& ctx, bool after_refresh,
                         const std::string& key);
  Decision DecideGroup(const InboundMessage& m, const GateContext& ctx, bool after_refresh,
                       const std::string& key);
  // For a sender who is not the owner (`listed`: on the list as it is): kHeld
  // or kRefreshFriends when the list is not known well enough, else nothing.
  std::optional<Verdict> NeedFriends(const InboundMessage& m, const GateContext& ctx, bool listed,
                                     bool after_refresh, const std::string& key,
                                     std::vector<std::string>& dropped);
  void BeginRefresh();
  std::vector<HeldDecision> NextWaiting(std::uint64_t slot, const GateSettings& settings,
                                        const GateContext* ctx);
  void Hold(const InboundMessage& m, const std::string& key, const GateContext& ctx,
            std::vector<std::string>& dropped);
  // Remembers a sender who gave up a held message (`own_share`: past its
  // own share, rather than the hold being full), to be told.
  void GiveUp(const std::string& sender, bool own_share, std::vector<std::string>& dropped);
  // Gives up a held message; its sender is to be told unless it was a
  // plain group line (`own_share`: past its own share).
  void DropHeld(const std::deque<Held>::iterator& it, std::string_view why, bool own_share,
                std::vector<std::string>& dropped);
  // A message too large for the agent (`sender_is_friend`: told so) from
  // anyone but the owner: the same decision whether the list was fresh or
  // the message waited for it. None for a message within the bound.
  std::optional<Decision> TooLarge(const InboundMessage& m, const std::string& key,
                                   bool sender_is_friend, bool mentioned, SenderRole role);
  // Sets kDispatch (the slot is taken), kQueue or kBusy.
  void TakeSlot(const InboundMessage& m, const GateContext& ctx, Decision& d);
  std::uint64_t Occupy(const std::string& conversation, const std::string& sender);
  void Enqueue(const InboundMessage& m, const Decision& d);
  void Record(const std::string& key, Decision& d);
  bool Seen(const std::string& key) const;
  // Steady seconds: every wait, age and rate.
  double Now() const;
  // Wall seconds: stamps people read.
  double WallNow() const { return clock_.WallSeconds(); }

  const Clock& clock_;
  bool stopped_ = false;
  // Each key once: the set views the strings of the order (a deque's
  // elements stay where they are while its ends change).
  std::unordered_set<std::string_view> seen_;
  std::deque<std::string> seen_order_;
  std::size_t seen_bytes_ = 0;
  // The friend list: a refresh under way, the last success, failures since.
  bool refreshing_ = false;
  double refresh_began_ = 0;
  std::optional<double> fresh_at_;  // when the network's last answer was asked (since the start)
  // The order of the list's requests and confirmed deletions: the last
  // request number, the newest answer's taken, the deletions not yet
  // covered by a taken answer, and the oldest request still answerable.
  std::uint64_t friend_seq_ = 0;
  std::uint64_t friend_taken_ = 0;
  std::uint64_t friend_floor_ = 0;
  std::uint64_t friend_added_ = 0;
  std::uint64_t runs_ = 0;
  std::map<std::string, std::uint64_t> friend_deleted_;
  int failures_ = 0;
  double retry_at_ = 0;
  std::deque<Held> held_;
  std::unordered_multiset<std::string> held_keys_;
  std::map<std::string, HeldSender> held_per_sender_;
  std::uint64_t held_senders_seen_ = 0;
  std::size_t held_bytes_ = 0;
  // Senders who gave up held messages (true: to their own share), within
  // kGivenUpSenders / kGivenUpBytes: told once the list shows them the owner
  // or a friend.
  std::map<std::string, bool> given_up_;
  std::size_t given_up_bytes_ = 0;
  // Reply slots.
  std::uint64_t next_slot_ = 0;
  std::map<std::uint64_t, Running> running_;
  std::multiset<std::string> running_conversations_;
  std::map<std::string, std::size_t> running_per_sender_;
  std::deque<Waiting> waiting_;
  std::map<std::string, std::size_t> waiting_per_sender_;
  std::map<std::string, std::size_t> waiting_per_conversation_;
  std::set<std::string> told_busy_;  // whom a refusal was told, until a place frees
  std::set<std::string> told_held_;  // held senders told to wait (within the hold's senders)
  std::map<std::string, double> group_last_;
  std::map<std::string, std::vector<double>> group_times_;
};

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_INBOUND_GATE_H_
