// The friend list the gate judges senders by: asked of the network at every
// start (without waiting for a message), whenever its last answer is older
// than the refresh interval and anyone but the owner writes, after a friend
// operation when an unknown sender writes, and asked again after a growing
// wait when asking failed or took longer than _FRIEND_LIST_TIMEOUT_SEC (once
// four requests of one connection never ended, the client is connected
// anew first, as a stop and start would, and those four released). The
// list of the last successful refresh is kept (in memory and in the
// bridge's private folder, per agent account), but only as names: after a
// start nobody but the owner is answered until the network has answered
// again; the kept names only keep a kept friend's waiting messages ahead of
// a flood of new ids.
//
// Safety contract: the messages held for the list are decided only on a
// list the network gave (after a failure they keep waiting, bounded by the
// gate); a refresh cancelled by a stop decides nothing. Answers (a
// refresh's and the panel's) count in the order they were asked: an older
// one never replaces a newer list, and none names a friend whose deletion
// the network confirmed after it was asked. The kept list is
// the network's own answer for this agent's account (another account's is
// never used), read within kFriendListFileBytes and written 0600 through a
// rename on the loop's executor, the newest write winning. Runs on the
// bridge loop with the GIL held; every co_await is on a named awaitable,
// alone in its statement (see coroutine.h).
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/json_value.h"
#include "bindings/common/request.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/base/file_io.h"
#include "core/bridge/private_store.h"

namespace quillon::bridge_bind {
namespace {

constexpr const char* kFriendsName = "friends.json";

// The agent's account ("" when unknown).
std::string OwnAccount(py::handle self) {
  py::object own = self.attr("_identity").attr("get")("account_id");
  return PyUnicode_Check(own.ptr()) ? Utf8(own) : std::string();
}

// The kept list's writes, in the order they were asked for: one that a
// newer one overtook is skipped, and so is one that would write the text
// already on disk. Only the executor's writes take `mu` (the loop thread
// only bumps `latest`, so it never waits for a write's disk I/O).
struct FriendFileWrites {
  std::atomic<std::uint64_t> latest{0};
  std::mutex mu;
  std::string kept_path, kept_text;  // the last write that succeeded (under mu)
};
FriendFileWrites& Writes() {
  static FriendFileWrites* writes = new FriendFileWrites();  // never destroyed: used at exit
  return *writes;
}

// The accepted friends of a list_friends answer (entries that JSON cannot
// hold are passed over).
py::set FriendIdsFrom(py::handle result) {
  py::set ids;
  for (py::handle entry : result) {
    Result<JsonValue> value = glue::FromPython(entry);
    if (!value.ok()) continue;
    if (std::optional<std::string> id = bridge::AcceptedFriendId(*value)) ids.add(Str(*id));
  }
  return ids;
}

// A list or tuple of entries; None (the SDK's "no friends") reads as an
// empty one.
bool IsFriendList(py::handle result) {
  return PyList_Check(result.ptr()) || PyTuple_Check(result.ptr()) || result.is_none();
}

// SDK calls for the list that were cancelled and have not ended: at this
// many of the client asked now, the next refresh does what a stop and
// start does to the client (it is disconnected and connected anew) before
// it asks, and the calls are left behind (released: not counted, not held).
// The count is per connection: a stop disconnects its client and a start
// connects it anew, so calls an earlier connection left behind never stop
// the next one from being asked.
constexpr std::size_t kFriendCallsLeftMax = 4;

// The calls left to end apart, each with the connection it was asked of (a
// dict of call -> (client, run, connection); None before the first): the
// client object, the gate's run, which every stop moves on, and the
// connections the friend list made anew, together name one connection even
// when a start reconnects the same object.
py::object CallsLeft(py::handle self) {
  return py::getattr(self, "_friend_calls_left", py::none());
}

py::tuple ClientNow(py::handle self) {
  return py::make_tuple(self.attr("_core"), GateOf(self).run(),
                        py::getattr(self, "_friend_reconnects", py::int_(0)));
}

// How many calls of the client asked now have not ended.
std::size_t CallsLeftOfClient(py::handle self) {
  py::object left = CallsLeft(self);
  if (left.is_none()) return 0;
  const py::tuple now = ClientNow(self);
  std::size_t count = 0;
  for (py::handle client : left.attr("values")()) {
    const py::tuple of = py::reinterpret_borrow<py::tuple>(client);
    if (of[0].is(now[0]) && of[1].equal(now[1]) && of[2].equal(now[2])) ++count;
  }
  return count;
}

// An SDK call that outlived its time limit (or the stop of its refresh),
// cancelled and left to end apart: kept referenced until it does, and what
// it ends with is read so that nothing is reported as never retrieved.
void LeaveToFinish(py::handle self, py::object call, py::tuple client) {
  py::object left = CallsLeft(self);
  if (left.is_none()) {
    left = py::dict();
    self.attr("_friend_calls_left") = left;
  }
  call.attr("cancel")();
  left[call] = std::move(client);
  call.attr("add_done_callback")(py::cpp_function([left](py::handle done) {
    try {
      left.attr("pop")(done, py::none());
      if (!Truthy(done.attr("cancelled")())) done.attr("exception")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ending an abandoned MIREL friend-list request");
    }
  }));
}

// Takes the answer to `ask` as the list unless a newer answer was taken
// already (the list stays as it is), without the friends whose deletion
// the network confirmed after it was asked: an answer that was on its way
// while the owner deleted a friend never brings the friend back.
bridge::FriendAnswerUse::Take TakeAnswer(py::handle self, py::handle result,
                                         const bridge::FriendAsk& ask) {
  const bridge::FriendAnswerUse use = GateOf(self).FriendsAnswered(ask);
  if (use.take != bridge::FriendAnswerUse::Take::kTake) return use.take;
  py::set ids = result.is_none() ? py::set() : FriendIdsFrom(result);
  for (const std::string& id : use.without) ids.attr("discard")(Str(id));
  self.attr("_friend_ids") = ids;
  KeepFriendList(self);
  return use.take;
}

// Every call left to end apart is released: no longer counted or held by
// the service (one still running ends, or not, apart from it; what it
// ends with is still read).
void ReleaseCallsLeft(py::handle self) {
  py::object left = CallsLeft(self);
  if (!left.is_none()) left.attr("clear")();
}

// Held messages to the agent from senders on the kept list wait while the
// list cannot be asked: each sender is told once, not left in silence.
void TellHeldToWait(py::handle self) {
  for (const std::string& sender : GateOf(self).HeldListedUntold()) {
    Schedule(self, Notice(self, false, py::none(), Str(sender), Str(bridge::kBusyText),
                          "Failed to tell a sender to wait for the friend list: "));
  }
}

PyTask RefreshFriends(py::object self) {
  py::object core = self.attr("_core");
  if (!Filled(core)) co_return py::bool_(false);
  std::string failure;
  const bridge::FriendAsk ask = GateOf(self).AskingFriends();
  const std::uint64_t run = GateOf(self).run();
  try {
    // A request that hangs counts as failed: the messages it holds keep
    // waiting, and it is asked again after the back-off. The limit holds
    // whatever the call does: it runs as a task of its own raced against
    // the limit, and one still running then (or when this refresh is
    // cancelled) is cancelled and left to end apart, never waited for (a
    // call that ignores its cancellation would otherwise hold the refresh
    // as long as it likes).
    const double limit = TimerSeconds(kFriendListTimeout);
    if (CallsLeftOfClient(self) >= kFriendCallsLeftMax) {
      // A connection whose requests never end answers no more: it is made
      // anew, as a stop and start would, and asked again at once.
      Log("warning", std::to_string(kFriendCallsLeftMax) +
                         " friend list requests ignored their cancellation and have not ended: "
                         "they are left behind and the MIREL client is connected anew");
      TellHeldToWait(self);
      ReleaseCallsLeft(self);
      // (A connecting left behind is the old connection's: never counted
      // against the new one's requests.)
      const py::tuple before = ClientNow(self);
      self.attr("_friend_reconnects") =
          py::int_(py::getattr(self, "_friend_reconnects", py::int_(0))) + py::int_(1);
      // Bounded like the request itself: a client whose connecting never
      // ends (the network stuck again) must not hold the refresh, and with
      // it every friend's message, for good. One still running at the
      // limit is cancelled and left to end apart; the refresh fails and is
      // asked again after the back-off.
      py::object anew = py::module_::import("asyncio").attr("ensure_future")(
          WrapTask(ConnectAnew(self, core), "_connect_anew", "MIRELService._connect_anew"));
      py::set connecting;
      connecting.add(anew);
      py::object waiting_anew =
          py::module_::import("asyncio").attr("wait")(connecting, py::arg("timeout") = limit);
      try {
        co_await waiting_anew;
      } catch (py::error_already_set&) {
        LeaveToFinish(self, anew, before);
        throw;
      }
      if (!Truthy(anew.attr("done")())) {
        LeaveToFinish(self, anew, before);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", limit);
        Log("warning", std::string("Friend list refresh failed: the MIREL client was not "
                                   "connected anew within ") +
                           seconds + " s");
        co_return py::bool_(false);
      }
      anew.attr("result")();  // (its failure is the refresh's)
      // Stopped (or the client replaced) meanwhile: the stop's own start asks.
      if (GateOf(self).run() != run || self.attr("_core").ptr() != core.ptr())
        co_return py::bool_(false);
    }
    const py::tuple client = ClientNow(self);
    py::module_ asyncio = py::module_::import("asyncio");
    py::object call = asyncio.attr("ensure_future")(core.attr("list_friends")());
    py::set racing;
    racing.add(call);
    py::object waiting = asyncio.attr("wait")(racing, py::arg("timeout") = limit);
    try {
      co_await waiting;
    } catch (py::error_already_set&) {
      LeaveToFinish(self, call, client);
      throw;
    }
    const bool timed_out = !Truthy(call.attr("done")());
    if (timed_out) LeaveToFinish(self, call, client);
    py::object result = timed_out ? py::none() : call.attr("result")();
    if (timed_out) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", limit);
      Log("warning", std::string("Friend list refresh failed: no answer within ") + seconds + " s");
      co_return py::bool_(false);
    }
    // A request that outlived a stop (it ignored the cancellation) answers
    // for an earlier run: nothing is taken from it.
    if (GateOf(self).run() != run) co_return py::bool_(false);
    if (IsFriendList(result)) {
      // An answer older than one taken already leaves the newer list.
      if (TakeAnswer(self, result, ask) != bridge::FriendAnswerUse::Take::kRefused)
        co_return py::bool_(true);
      failure = "friends were deleted since it was asked, more than are remembered (" +
                std::to_string(bridge::kFriendDeletionsKept) + ")";
    } else {
      failure = std::string("Expected list, got ") + Py_TYPE(result.ptr())->tp_name;
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("warning", "Friend list refresh failed: " + failure);
  co_return py::bool_(false);
}

void RetryLater(py::handle self, double wait_sec);

// Carries out what the held messages became.
void ApplyHeld(py::handle self, bridge::RefreshOutcome outcome) {
  for (bridge::HeldDecision& h : outcome.decided) {
    try {
      Apply(self, h.message, h.decision);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      LogWithTraceback(
          "error",
          std::string(h.message.group ? "on_group_msg error: " : "on_private_msg error: ") +
              ErrorText(self, e),
          e);
    }
  }
  if (outcome.retry_in_sec) RetryLater(self, *outcome.retry_in_sec);
}

// The refresh ended: the held messages are decided (after a success), or
// wait for the next attempt.
void DecideHeld(py::handle self, bool refreshed) {
  GateCall call(self);
  ApplyHeld(self, GateOf(self).FriendsRefreshed(refreshed, call.ctx()));
}

PyTask RefreshThenDecide(py::object self) {
  // A refresh decides only for the run that asked it: one that outlived a
  // stop must not end (or answer) the next start's.
  const std::uint64_t run = GateOf(self).run();
  bool refreshed = false;
  try {
    py::object asking =
        WrapTask(RefreshFriends(self), "_refresh_friends", "MIRELService._refresh_friends");
    py::object answer = co_await asking;
    refreshed = Truthy(answer);
  } catch (py::error_already_set&) {
    if (GateOf(self).run() == run) DecideHeld(self, false);  // (a stopped gate decides nothing)
    throw;
  }
  if (GateOf(self).run() != run) co_return py::none();
  DecideHeld(self, refreshed);
  co_return py::none();
}

void StartRefresh(py::handle self) {
  if (!Filled(self.attr("_core"))) {
    DecideHeld(self, false);  // no client to ask
    return;
  }
  try {
    Schedule(self, WrapTask(RefreshThenDecide(py::reinterpret_borrow<py::object>(self)),
                            "_refresh_friends", "MIRELService._refresh_friends"));
  } catch (py::error_already_set&) {
    DecideHeld(self, false);
    throw;
  }
}

// Asks again after `wait_sec` on the running loop (none: the next message
// from an unknown sender asks once the wait is over).
void RetryLater(py::handle self, double wait_sec) {
  py::object loop;
  try {
    loop = py::module_::import("asyncio").attr("get_running_loop")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    return;
  }
  CancelFriendRetry(self);
  py::object service = py::reinterpret_borrow<py::object>(self);
  self.attr("_friends_retry") =
      loop.attr("call_later")(wait_sec, py::cpp_function([service] {
                                try {
                                  service.attr("_friends_retry") = py::none();
                                  if (GateOf(service).BeginRetry()) StartRefresh(service);
                                } catch (py::error_already_set& e) {
                                  e.discard_as_unraisable("asking the MIREL friend list again");
                                }
                              }));
}

}  // namespace

void KeepFriendList(py::handle self) {
  const std::string account = OwnAccount(self);
  if (account.empty()) return;
  std::vector<std::string> ids;
  for (py::handle id : self.attr("_friend_ids")) {
    if (PyUnicode_Check(id.ptr())) ids.push_back(Utf8(id));
  }
  self.attr("_friend_ids_account") = Str(account);
  std::string text = bridge::FriendListText(account, std::move(ids));
  const std::uint64_t seq = ++Writes().latest;
  // Keeping the list is best effort: a failure to schedule its write (an
  // executor already shut down) never costs the list just received.
  try {
    py::object job =
        py::cpp_function([folder = std::string(py::str(DataDir())), text = std::move(text), seq] {
          const Status written = glue::WithoutGil([&]() -> Status {
            FriendFileWrites& writes = Writes();
            const std::lock_guard<std::mutex> hold(writes.mu);
            if (seq != writes.latest.load())
              return Status::OK();  // a newer list is written instead
            const std::string path = folder + "/" + kFriendsName;
            if (path == writes.kept_path && text == writes.kept_text) return Status::OK();
            writes.kept_path.clear();
            writes.kept_text.clear();
            if (text.size() > bridge::kFriendListFileBytes) {
              // Not kept: an older list must not stand for it after a restart.
              if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return Status::IoError("cannot remove " + path, errno);
              return Status::Error("the list is larger than " +
                                   std::to_string(bridge::kFriendListFileBytes) + " bytes");
            }
            Status status = bridge::WritePrivateFile(folder, kFriendsName, text);
            if (status.ok()) {
              writes.kept_path = path;
              writes.kept_text = text;
            }
            return status;
          });
          if (!written.ok()) Log("warning", "Friend list not kept: " + written.message());
        });
    py::object loop;
    try {
      loop = py::module_::import("asyncio").attr("get_running_loop")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      job();  // not on the loop (a caller's thread): written now
      return;
    }
    loop.attr("run_in_executor")(py::none(), job);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("warning", "Friend list not kept: " + ErrorText(self, e));
  }
}

void LoadKeptFriends(py::handle self) {
  const std::string account = OwnAccount(self);
  py::object had = py::getattr(self, "_friend_ids_account", py::none());
  if (!account.empty() && !had.is_none() && Utf8(had) == account) return;  // this agent's list
  py::set ids;
  if (!account.empty()) {
    const std::string path = std::string(py::str(DataDir())) + "/" + kFriendsName;
    Result<std::string> text =
        glue::WithoutGil([&] { return ReadFileUpTo(path, bridge::kFriendListFileBytes); });
    if (text.ok()) {
      for (const std::string& id : bridge::FriendListOf(*text, account)) ids.add(Str(id));
    }
  }
  self.attr("_friend_ids") = ids;
  self.attr("_friend_ids_account") = account.empty() ? py::object(py::none()) : Str(account);
}

void AskFriends(py::handle self) { StartRefresh(self); }

void AskFriendsAtStart(py::handle self) {
  GateCall call(self);
  if (GateOf(self).StartRefresh(call.ctx())) StartRefresh(self);
}

void CancelFriendRetry(py::handle self) {
  py::object pending = py::getattr(self, "_friends_retry", py::none());
  self.attr("_friends_retry") = py::none();
  if (!pending.is_none()) pending.attr("cancel")();
}

bridge::FriendAsk AskingFriends(py::handle self) { return GateOf(self).AskingFriends(); }

void FriendDeleted(py::handle self, py::handle id) {
  if (PyUnicode_Check(id.ptr())) GateOf(self).FriendDeleted(Utf8(id));
  self.attr("_friend_ids").attr("discard")(id);
  KeepFriendList(self);
}

void RememberFriends(py::handle self, py::handle friends, const bridge::FriendAsk& ask) {
  if (!IsFriendList(friends)) return;  // (None is an empty list)
  if (TakeAnswer(self, friends, ask) != bridge::FriendAnswerUse::Take::kTake) return;
  bridge::InboundGate& gate = GateOf(self);
  // An answer asked before an addition may not name the new friend: an
  // unknown sender still asks again.
  if (gate.KnowsAdditions(ask)) self.attr("_friends_stale") = false;
  gate.FriendsKnown(ask.at);
  // Messages waiting for the list are decided on this answer as on a
  // refresh's: they wait neither for a failed refresh's retry nor for a
  // refresh under way (one that hangs would hold them to its limit).
  if (gate.held() > 0) {
    CancelFriendRetry(self);
    GateCall call(self);
    ApplyHeld(self, gate.DecideHeld(call.ctx()));
  }
}

py::object RememberFriendsMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_remember_friends", {{"self"}, {"friends"}}}, args, kwargs);
  RememberFriends(v[0], v[1], AskingFriends(v[0]));  // a list given now
  return py::none();
}

py::object RefreshFriendsMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_refresh_friends", {{"self"}}}, args, kwargs);
  return MethodCoroutine(RefreshFriends(v[0]), "_refresh_friends");
}

}  // namespace quillon::bridge_bind
