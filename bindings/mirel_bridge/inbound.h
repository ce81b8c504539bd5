// Helpers shared by the inbound handlers (private and group messages):
// reading payload fields by the "first filled value" rule, the
// de-duplication set, scheduling a dispatch task, and the sender rule.
//
// Safety contract: everything here runs on the bridge's event-loop thread
// with the GIL held. The de-duplication set is read and changed only while
// holding its lock, which is never held across a call into the host or the
// SDK. Scheduled tasks are kept referenced by the service until they end,
// so the interpreter cannot collect a running reply.
#ifndef QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_
#define QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace quillon::bridge_bind {

namespace py = pybind11;

// Holds one of the service's threading locks for a scope (released on
// every way out).
struct LockHold {
  explicit LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~LockHold() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing a bridge lock");
    }
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  py::object lock_;
};

// Python truthiness that raises what a failing __bool__ raises: a value is
// "filled" when it is not None, False, zero or empty.
bool Filled(py::handle value);

// The payload's "data" when filled (it must then be a dict), else {}.
py::object NestedObject(py::handle payload);

struct Lookup {
  py::handle where;
  const char* key;
};

// The first filled value of the lookups; when none is filled: `fallback`,
// or (when `fallback` is null) the last key's value as found, None when
// that key is absent.
py::object FirstFilled(std::initializer_list<Lookup> lookups, py::object fallback);

// Raises TypeError unless `value` is exactly a str.
void RequireText(py::handle value, const char* name);

// str(value)[:n] as UTF-8 text.
std::string Head(py::handle value, long n);

// True when `value` is an int/float (bool included) greater than zero.
bool IsPositiveNumber(py::handle value);

// str(int(ts) // 10000): the 10-second window of a millisecond stamp.
std::string TimeWindow(py::handle ts);

// De-duplication (lock held inside): Seen tests, Remember records and
// prunes the set to its newest 500 entries once it passes 1000.
bool Seen(py::handle self, py::handle key);
void Remember(py::handle self, py::handle key);

// Schedules `coro` as a task on the running loop, referenced by the
// service until it ends. A failure closes the coroutine and raises.
void Schedule(py::handle self, py::object coro);

// The network's top-level sender ("from", else "fromId") when it is the
// bound owner or a friend on the kept friend list.
bool SenderMayDispatch(py::handle self, py::handle payload);
bool IsOwner(py::handle self, py::handle sender);
bool IsFriend(py::handle self, py::handle sender);

// True when the friend list may be asked of the network again for a
// sender that is not on it: a client exists and the list is stale or
// older than the module's _FRIEND_REFRESH_SEC.
bool FriendRefreshDue(py::handle self);

// Refreshes the friend list, then runs the message's intake again (with
// `friends_checked` true, so it is not deferred twice). The message is not
// recorded anywhere before that second intake.
// `key` (may be null) is the message's de-duplication key: a copy that
// arrives meanwhile is dropped as a duplicate.
void DeferUntilFriendsKnown(py::handle self, py::handle data, bool group, py::handle key);
bool DeferredDuplicate(py::handle self, py::handle key);

// The intake of one message (the handlers after their argument checks).
void PrivateIntake(py::handle self, py::handle data, bool friends_checked);
void GroupIntake(py::handle self, py::handle data, bool friends_checked);

// The local time "%Y-%m-%dT%H:%M:%S".
py::object LocalStamp();

// logger.<level>(text, exc_info=exc) for an exception object.
void LogException(const char* level, const std::string& text, py::handle exc);

// The generic text a peer receives when handling its message failed.
inline constexpr const char* kGenericErrorText = "[Error] The IDE agent could not process this message.";

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_
