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

#include <string>
#include <string_view>
#include <utility>

#include "bindings/common/guard.h"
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

// The time stamp of archived messages, by the module's clock.
std::string ArchiveStamp();

// The module's clock (its `time.time`, which tests may replace).
const Clock& ModuleClock();

// A coroutine that sends `text` to the group (when `is_group` and a group
// id are given) or privately to `peer`; a failure is logged after
// `failure_prefix`, never raised.
py::object Notice(py::handle self, bool is_group, py::object group_id, py::object peer,
                  py::object text, const char* failure_prefix);

// The service's methods defined in the other inbound files (MIRELService's
// method table lists them in its own order).
py::object DispatchMethod(py::args args, py::kwargs kwargs);     // _dispatch_to_agent_loop_async
py::object DispatchNowMethod(py::args args, py::kwargs kwargs);  // _dispatch_to_agent_loop
py::object ErrorReplyMethod(py::args args, py::kwargs kwargs);   // _send_error_reply
py::object PmStreamMethod(py::args args, py::kwargs kwargs);     // _process_pm_stream
py::object GroupReplyMethod(py::args args, py::kwargs kwargs);   // _process_group_reply
py::object HttpFallbackSend(py::args args, py::kwargs kwargs);   // _http_fallback_send
py::object LoadHistoryMethod(py::args args, py::kwargs kwargs);  // _lazy_load_group_history

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_INBOUND_H_
