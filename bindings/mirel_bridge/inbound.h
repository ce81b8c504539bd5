// What the inbound files of the bridge share: text between the interpreter
// and the core, the service's gate, scheduling on the bridge loop, and the
// host's conversation store.
//
// Safety contract: everything here runs on the bridge's event-loop thread
// (or a caller's thread) with the GIL held. Text from the network reaches
// the core as valid UTF-8: what cannot be encoded (a lone surrogate) is
// replaced, never an error. Scheduled tasks are kept referenced by the
// service until they end, so the interpreter cannot collect a running
// reply, and a reply's slot is given back however its task ends.
#ifndef QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_
#define QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/common/guard.h"
#include "bindings/mirel_bridge/coroutine.h"
#include "core/bridge/archive_book.h"
#include "core/bridge/inbound_gate.h"

namespace quillon::bridge_bind {

namespace py = pybind11;

// Holds one of the service's threading locks for a scope.
struct LockHold {
  explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~LockHold() {
    glue::RunQuietly("releasing a bridge lock", [this] { lock_.attr("release")(); });
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  py::object lock_;
};

// Python truthiness that raises what a failing __bool__ raises.
bool Filled(py::handle value);

// Message text as UTF-8 by the one text rule (bindings/common/text.h): a
// str with each lone surrogate as U+FFFD (glue::Utf8ReplacingSurrogates);
// another value as its text form, "<unprintable>" when it has none.
std::string Utf8(py::handle value);
// UTF-8 (invalid bytes replaced) as a str: glue::StrFromUtf8.
py::str Str(std::string_view utf8);

// The service's gate (made with the service's first message).
bridge::InboundGate& GateOf(py::handle self);

// What the gate reads of the service for one decision: the agent's and
// the owner's accounts, the agent's name, the friend list and the module's
// limits, read afresh.
class GateCall {
 public:
  explicit GateCall(py::handle self);
  bridge::GateContext ctx() { return {own, owner, agent_name, friends, settings}; }

  class Friends final : public bridge::FriendList {
   public:
    explicit Friends(py::handle self) : self_(self) {}
    bool Contains(std::string_view account) const override;
    bool Changed() const override;
    void ClearChanged() override;

   private:
    py::handle self_;
  };
  Friends friends;
  std::string own, owner, agent_name, name_problem;
  bridge::GateSettings settings;
};

// Carries out one decision of the gate: its log lines, the attributes
// written through, the archive, the reply started or the notice sent, the
// friend list asked.
void Apply(py::handle self, const bridge::InboundMessage& m, const bridge::Decision& d);

// Stores one archive record: the owner's and friends' through their own
// writer on the loop's executor (answers the future that completes once
// it is stored; None when written at once, without a running loop, or
// dropped), everyone else's in the next batched write (service_archive.cc).
py::object Archive(py::handle self, const bridge::ArchiveEntry& entry);
// The future of the newest owner's or friend's record of `conversation`
// not yet stored, or None.
py::object TrustedArchivePending(py::handle self, const std::string& conversation);
// Writes `entries` into the conversation `conv` (already read from the
// host's store as `conv_id`) within the archive's budgets, and saves it;
// raises what the store raises. Answers how many were added. The caller
// holds the service's `_archive_write_lock` (one writer of the archive's
// conversations at a time); the ledger of all archives is written by the
// next EnsureArchiveWrite.
std::size_t WriteArchive(py::handle self, py::handle chat, const std::string& conv_id,
                         py::object conv, bridge::ArchiveKind kind,
                         const std::vector<bridge::ArchiveEntry>& entries);
// Plans the batched write (now, without a running loop).
void EnsureArchiveWrite(py::handle self);

// Asks the network for the friend list, then decides the messages held
// for it; after a failure asks again after the retry wait
// (service_friends.cc).
void AskFriends(py::handle self);
// A start: what the network answered before counts no more, and the list
// is asked now, without waiting for a message.
void AskFriendsAtStart(py::handle self);
// A request for the friend list goes out (the panel's): its answer is
// given to RememberFriends with this.
bridge::FriendAsk AskingFriends(py::handle self);
// The friend list the panel's request `ask` read: taken unless a newer
// answer was (without the friends deleted since it was asked).
void RememberFriends(py::handle self, py::handle friends, const bridge::FriendAsk& ask);
// The network confirmed the deletion of friend `id` (the panel's).
void FriendDeleted(py::handle self, py::handle id);
// Cancels a friend-list retry that waits (a stop).
void CancelFriendRetry(py::handle self);
// Keeps the friend list as it is now as this agent's last known list (in
// the bridge's private folder, written on the loop's executor).
void KeepFriendList(py::handle self);
// At a start: the last known list of the agent's account (kept in memory
// when it is that account's, else read back from the private folder; none
// for another account's).
void LoadKeptFriends(py::handle self);

// The stop of inbound handling: the gate drops what waits, every reply
// task (and the friend-list refresh) is cancelled and awaited up to
// _STOP_WAIT_SEC; nothing is sent afterwards.
PyTask StopReplies(py::object self);

// Interpreter exit: every open private stream is told to end (its end, or
// its text over HTTP, is sent on its loop), waited for until the exit's
// deadline. The services whose loops may hold streams are the module's
// `_loop_services`.
void EndStreamsAtExit();
// The exit's stop of the bridge (interpreter exit, so also Ctrl-C, runs
// it; a server's own signal handling calls it as
// mirel_bridge.end_streams_at_exit()): the exit's deadline begins (once)
// and every open private stream is ended within it.
void StopForExit();

// Wall-clock milliseconds by the module's clock.
long long NowMillis();

// The whole reply posted over HTTP (service_replies.cc); `cancelled`, when
// given, ends the post as soon as it answers true.
void FallbackSend(py::handle self, py::handle friend_id, py::handle content, py::handle msg_id,
                  std::function<bool()> cancelled);

// Whether `sender` (a str) is the bound owner, a friend, or neither.
bridge::SenderRole RoleOf(py::handle self, py::handle sender);

// Schedules `coro` as a task on the running loop, kept referenced by the
// service until it ends. A failure closes the coroutine and raises.
py::object Schedule(py::handle self, py::object coro);

// The host's chat module (routes.chat), which holds the conversations and
// runs the agent.
py::object Chat();

// The host's conversation `conv_id`, or a new one with `title`; its
// "messages" is a list either way.
py::object LoadConversation(py::handle chat, const std::string& conv_id, const std::string& title);

// The module's clock (its `time.time`, which tests may replace).
const Clock& ModuleClock();

// A coroutine that sends `text` to the group (when `is_group` and a group
// id are given) or privately to `peer`; a failure is logged after
// `failure_prefix`, never raised.
py::object Notice(py::handle self, bool is_group, py::object group_id, py::object peer,
                  py::object text, const char* failure_prefix);

// The service's methods defined in the other inbound files (MIRELService's
// method table lists them in its own order).
py::object DispatchMethod(py::args args, py::kwargs kwargs);        // _dispatch_to_agent_loop_async
py::object DispatchNowMethod(py::args args, py::kwargs kwargs);     // _dispatch_to_agent_loop
py::object ErrorReplyMethod(py::args args, py::kwargs kwargs);      // _send_error_reply
py::object PmStreamMethod(py::args args, py::kwargs kwargs);        // _process_pm_stream
py::object GroupReplyMethod(py::args args, py::kwargs kwargs);      // _process_group_reply
py::object HttpFallbackSend(py::args args, py::kwargs kwargs);      // _http_fallback_send
py::object LoadHistoryMethod(py::args args, py::kwargs kwargs);     // _lazy_load_group_history
py::object RefreshFriendsMethod(py::args args, py::kwargs kwargs);  // _refresh_friends
py::object RememberFriendsMethod(py::args args, py::kwargs kwargs);  // _remember_friends

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_
