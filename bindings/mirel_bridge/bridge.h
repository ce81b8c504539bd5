// Shared parts of the mirel_bridge module: the module's own state (read
// through its attributes, so tests may replace them), logging through the
// module's logger, and the method tables each part of the service adds to
// the class MIRELService.
//
// Safety contract: everything declared here runs with the GIL held. Error
// texts that leave the bridge (log lines, error records) pass through
// SafeText, which blanks the agent's signing secret and the client's token.
#ifndef QUILLON_BINDINGS_MIREL_BRIDGE_BRIDGE_H_
#define QUILLON_BINDINGS_MIREL_BRIDGE_BRIDGE_H_

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/common/args.h"
#include "bindings/mirel_bridge/coroutine.h"
#include "core/base/status.h"

namespace quillon::bridge_bind {

namespace py = pybind11;

using glue::ArgKind;
using glue::Bind;
using glue::IsExactText;
using glue::Param;
using glue::RequireNoArgs;
using glue::Signature;

// The network's public server URL: the first `_server_url` and the default
// of start_background and start.
inline constexpr const char* kDefaultServerUrl = "https://mirel.network";

// The loaded module (set once at load; the module lives until exit).
py::handle Mod();

// A timer of the module: an attribute (whole seconds at load) that tests
// shorten, read when used by the shared timer rule, its default when the
// value set is refused.
struct Timer {
  const char* name;
  int seconds;
};
// start_background's wait for the start, and _run_on_ws_loop's default
// time-out.
inline constexpr Timer kStartWait{"_START_WAIT_SEC", 60};
inline constexpr Timer kWsCallTimeout{"_WS_CALL_TIMEOUT_SEC", 15};
// The connection watch of a running service: how often it looks, the
// first wait before a reconnect attempt and the longest one (the wait
// doubles per failed attempt).
inline constexpr Timer kConnectionCheck{"_CONNECTION_CHECK_SEC", 5};
inline constexpr Timer kReconnectFirst{"_RECONNECT_FIRST_SEC", 2};
inline constexpr Timer kReconnectMax{"_RECONNECT_MAX_SEC", 300};
// What interpreter exit waits at most for HTTP fallback sends still running.
inline constexpr Timer kExitSendWait{"_EXIT_SEND_WAIT_SEC", 2};
// The keep-alive period of a private reply stream.
inline constexpr Timer kKeepAlive{"_KEEPALIVE_SEC", 5};
// What a stop waits at most for the replies it cancelled to end.
inline constexpr Timer kStopWait{"_STOP_WAIT_SEC", 5};
// How long one request for the friend list may take: past it the request
// counts as failed (messages keep waiting, asked again after the back-off).
inline constexpr Timer kFriendListTimeout{"_FRIEND_LIST_TIMEOUT_SEC", 10};
// How long archive records gather before one write takes them all (a
// module attribute read like the timers above; a fraction of a second).
inline constexpr const char* kArchiveFlushName = "_ARCHIVE_FLUSH_SEC";
inline constexpr double kArchiveFlushSec = 0.1;
// The timer's seconds now.
double TimerSeconds(const Timer& timer);

// logger.<level>(text[, exc_info=...]) through the module's `logger`.
void Log(const char* level, const std::string& text);
void LogWithTraceback(const char* level, const std::string& text, const py::error_already_set& e);

// str(exception) with the service's secrets blanked.
std::string ErrorText(py::handle service, const py::error_already_set& e);
std::string SafeText(py::handle service, const std::string& text);

// Python truthiness; what a failing __bool__ raises is raised (never left
// pending behind a false answer).
inline bool Truthy(py::handle v) {
  const int truth = PyObject_IsTrue(v.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// value[:20] as text (raises like the interpreter for a value that has none).
std::string First20(py::handle value);

// Raises the Status as the interpreter's OSError family.
[[noreturn]] void RaiseStatus(const Status& status);

// _ensure_mirel() as the service calls it.
bool EnsureMirel();

// One method of MIRELService: a function taking (self, ...) by *args/**kwargs.
struct Method {
  const char* name;
  py::object (*fn)(py::args, py::kwargs);
};

std::vector<Method> IdentityMethods();   // identity and owner
std::vector<Method> LifecycleMethods();  // loop, start/stop, status, callbacks
std::vector<Method> OperationMethods();  // friends, groups, history, files
// Private and group intake, dispatch, the replies, history load, cancel,
// the friend list.
std::vector<Method> InboundMethods();

// Registers the callback type the service hands to the SDK client and the
// holder of the service's lifecycle state (`_lifecycle`).
void DefineLifecycleTypes(py::module_& module);
void DefineCallbackType(py::module_& module);

// _register_callbacks and _redact_secrets (service_callbacks.cc).
py::object RegisterCallbacksMethod(py::args args, py::kwargs kwargs);
py::object RedactSecretsMethod(py::args args, py::kwargs kwargs);

// The module-level path functions (each creates the data folder).
py::object DataDir();
py::object IdentityPath();
py::object OwnerPath();
py::object DbPath();

// The upload staging folder's path (not created): a per-user folder in the
// system's temporary folder; StagingDir() creates it private (0700).
std::string StagingFolderPath();
py::object StagingDir();

// Awaits `core.disconnect()`: True when it returned; a failure of the
// Exception family answers False and, with a prefix, is logged as a
// warning (prefix + its text, secrets blanked).
PyTask DisconnectQuietly(py::object self, py::object core, const char* failure_prefix);
inline py::object Disconnect(py::object self, py::object core, const char* failure_prefix) {
  return WrapTask(DisconnectQuietly(std::move(self), std::move(core), failure_prefix), "disconnect",
                  "MIRELService.disconnect");
}

// What a stop and start does to the client: disconnected (its errors do
// not matter), logged in when the token is gone, connected. A dropped
// connection's reconnect and the friend list's escape from stuck requests.
PyTask ConnectAnew(py::object self, py::object core);

// Makes a coroutine method's object: `body` run as MIRELService.<name>.
inline py::object MethodCoroutine(PyTask body, const char* name) {
  return WrapTask(std::move(body), name, std::string("MIRELService.") + name);
}

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_BRIDGE_H_
