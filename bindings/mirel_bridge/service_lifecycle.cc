// The bridge's event loop and the service lifecycle: start_background (the
// loop and its daemon thread), start, stop, get_status, _run_on_ws_loop and
// the SDK callback registration.
//
// Safety contract: the loop thread's target is the loop's own run_forever,
// so no C++ frame of ours sits on that thread's stack while it waits; at
// interpreter exit the daemon thread is torn down inside the interpreter's
// own code, which cannot crash on our frames. start_background never leaves
// its caller waiting on a start that failed (the start's future completes
// on every outcome), never starts a second loop while one is alive, and
// stops a fresh loop whose start failed. Error records and log lines carry
// the failure's text with the service's secrets blanked.
#include <pybind11/pybind11.h>

#include "bindings/mirel_bridge/bridge.h"
#include "core/bridge/lifecycle.h"
#include "core/bridge/secret_text.h"

namespace quillon::bridge_bind {
namespace {

py::dict Record(const char* status) {
  py::dict d;
  d["status"] = status;
  return d;
}

py::dict ErrorRecord(const std::string& text) {
  py::dict d = Record("error");
  d["error"] = text;
  return d;
}

py::dict AlreadyRunning(py::handle self) {
  py::dict d = Record("already_running");
  d["account_id"] = self.attr("_identity").attr("get")("account_id", "");
  return d;
}

bool IsServingRecord(py::handle record) {
  if (!PyDict_Check(record.ptr())) return false;
  py::object status = record.attr("get")("status");
  return py::str("started").equal(status) || py::str("already_running").equal(status);
}

bridge::LoopPhase PhaseOf(py::handle self) {
  py::object pending = self.attr("_start_future");
  if (!pending.is_none() && !Truthy(pending.attr("done")())) return bridge::LoopPhase::kStarting;
  py::object loop = self.attr("_ws_loop");
  if (loop.is_none()) return bridge::LoopPhase::kNone;
  return Truthy(loop.attr("is_running")()) ? bridge::LoopPhase::kServing : bridge::LoopPhase::kEnded;
}

// The start as start_background runs it: whatever it raises, also outside
// the Exception family (an interrupt reaching the task), ends in a record,
// so the waiting caller is always answered and a fresh loop is stopped.
PyTask GuardedStart(py::object self, py::object start) {
  std::string failure;
  bool ordinary = false;
  try {
    py::object record = co_await start;
    co_return record;
  } catch (py::error_already_set& e) {
    ordinary = IsOrdinaryError(e);
    failure = ordinary ? ErrorText(self, e) : std::string("unknown");
    if (ordinary) LogWithTraceback("error", "start_background failed: " + failure, e);
  }
  co_return ErrorRecord(failure);
}

// Runs start(server_url) on `loop` and waits for its record. A fresh loop
// (`owns_loop`) is stopped again when the start does not succeed, and its
// thread is joined before answering, so the caller sees the loop stopped.
py::object RunStart(py::object self, py::object loop, py::object thread, py::object server_url, bool owns_loop) {
  py::module_ asyncio = py::module_::import("asyncio");
  py::object record = ErrorRecord("unknown");
  py::object future;
  try {
    py::object guarded = WrapTask(GuardedStart(self, self.attr("start")(server_url)), "start",
                                  "MIRELService.start_background.<locals>.start");
    future = asyncio.attr("run_coroutine_threadsafe")(guarded, loop);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    const std::string text = ErrorText(self, e);
    LogWithTraceback("error", "start_background failed: " + text, e);
    if (owns_loop) {
      loop.attr("call_soon_threadsafe")(loop.attr("stop"));
      thread.attr("join")(5);
    }
    return ErrorRecord(text);
  }
  self.attr("_start_future") = future;
  if (owns_loop) {
    // Whenever the start ends, also after the caller gave up waiting: a
    // failed start stops the fresh loop and its thread ends.
    py::object stop = loop.attr("stop");
    py::object call_soon = loop.attr("call_soon_threadsafe");
    future.attr("add_done_callback")(py::cpp_function([stop, call_soon](py::object f) {
      bool serving = false;
      try {
        serving = !Truthy(f.attr("cancelled")()) && f.attr("exception")().is_none() &&
                  IsServingRecord(f.attr("result")());
      } catch (py::error_already_set&) {
      }
      if (!serving) call_soon(stop);
    }));
  }
  try {
    py::object result = future.attr("result")(py::arg("timeout") = Mod().attr("_START_WAIT_SEC"));
    record = result;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TimeoutError)) {
      record = ErrorRecord("unknown");  // the start goes on; see the done callback
    } else if (IsOrdinaryError(e)) {
      const std::string text = ErrorText(self, e);
      LogWithTraceback("error", "start_background failed: " + text, e);
      record = ErrorRecord(text);
    } else {
      record = ErrorRecord("unknown");
    }
  }
  if (owns_loop && Truthy(future.attr("done")()) && !IsServingRecord(record)) thread.attr("join")(5);
  return record;
}

py::object StartBackground(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind(
      {"start_background", {{"self"}, {"server_url", ArgKind::kText, py::str(kDefaultServerUrl)}}}, args, kwargs);
  py::object self = v[0];
  switch (bridge::DecideBackgroundStart(Truthy(self.attr("_running")), PhaseOf(self))) {
    case bridge::BackgroundStep::kAnswerAlreadyRunning:
      return AlreadyRunning(self);
    case bridge::BackgroundStep::kAnswerStillStarting:
      return ErrorRecord("MIREL service is still starting");
    case bridge::BackgroundStep::kStartOnLiveLoop:
      return RunStart(self, self.attr("_ws_loop"), py::none(), v[1], false);
    case bridge::BackgroundStep::kStartNewThread:
      break;
  }
  py::object loop;
  py::object thread;
  try {
    loop = py::module_::import("asyncio").attr("new_event_loop")();
    thread = py::module_::import("threading")
                 .attr("Thread")(py::arg("target") = loop.attr("run_forever"), py::arg("daemon") = true);
    self.attr("_ws_loop") = loop;
    thread.attr("start")();
  } catch (py::error_already_set& e) {
    // No loop or no thread (out of threads, say): answered, not raised.
    if (!IsOrdinaryError(e)) throw;
    const std::string text = ErrorText(self, e);
    LogWithTraceback("error", "start_background failed: " + text, e);
    return ErrorRecord(text);
  }
  return RunStart(self, loop, thread, v[1], true);
}

PyTask Start(py::object self, py::object server_url) {
  if (Truthy(self.attr("_running"))) co_return AlreadyRunning(self);
  if (!EnsureMirel()) co_return ErrorRecord("mirelSDK not installed. Install with: pip install mirelSDK");
  self.attr("_server_url") = server_url;
  std::string failure;
  try {
    // A client made for another server is retired, not reused: the next
    // lookup makes one for this URL (the agent is found again in data.db).
    py::object core = self.attr("_core");
    py::object made_for = self.attr("_core_server_url");
    if (Truthy(core) && !made_for.is_none() && !server_url.equal(made_for)) {
      co_await self.attr("_retire_client")();
      self.attr("_identity") = py::dict();
    }
    py::object identity = co_await self.attr("get_or_create_identity")(self.attr("_agent_name"));
    core = self.attr("_core");
    if (!Truthy(core.attr("access_token"))) co_await core.attr("login")();
    co_await core.attr("connect")();
    self.attr("_register_callbacks")();
    // Who may reach the agent is asked of the network afresh (the client
    // may belong to another agent now).
    self.attr("_friend_ids") = py::set();
    self.attr("_friends_stale") = true;
    py::object owner = self.attr("_owner_account_id");
    if (Truthy(owner)) {
      std::string bind_failure;
      try {
        co_await self.attr("_core").attr("set_owner")(owner);
        Log("info", "Owner bound: " + std::string(py::str(owner)));
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
        bind_failure = ErrorText(self, e);
      }
      if (!bind_failure.empty()) Log("warning", "Owner bind failed (non-fatal): " + bind_failure);
    }
    self.attr("_running") = true;
    Log("info", "MIREL service started: account_id=" + First20(identity.attr("get")("account_id", "")) + "...");
    py::dict record = Record("started");
    record["account_id"] = identity.attr("get")("account_id", "");
    py::object name = identity.attr("get")("name");
    record["name"] = Truthy(name) ? name : py::str("Quillon");
    record["server"] = self.attr("_server_url");
    record["owner"] = self.attr("_owner_account_id");
    co_return record;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
    LogWithTraceback("error", "MIREL start failed: " + failure, e);
  }
  co_return ErrorRecord(failure);
}

py::object StartMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"start", {{"self"}, {"server_url", ArgKind::kText, py::str(kDefaultServerUrl)}}}, args, kwargs);
  return MethodCoroutine(Start(v[0], v[1]), "start");
}

PyTask Stop(py::object self) {
  if (!Truthy(self.attr("_running"))) co_return Record("not_running");
  std::string failure;
  try {
    py::object core = self.attr("_core");
    if (Truthy(core)) co_await core.attr("disconnect")();
    self.attr("_running") = false;
    Log("info", "MIREL service stopped");
    co_return Record("stopped");
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", "MIREL stop failed: " + failure);
  co_return ErrorRecord(failure);
}

py::object StopMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"stop", {{"self"}}}, args, kwargs);
  return MethodCoroutine(Stop(v[0]), "stop");
}

// Disconnects and drops the current client (identity regeneration, a new
// server): afterwards there is no client and the service is not running.
// A failing disconnect is logged; the client is dropped all the same.
PyTask RetireClient(py::object self) {
  py::object core = self.attr("_core");
  if (!Truthy(core)) {
    self.attr("_running") = false;
    co_return py::bool_(false);
  }
  std::string failure;
  try {
    co_await core.attr("disconnect")();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  if (!failure.empty()) Log("warning", "Disconnecting the previous MIREL client failed: " + failure);
  self.attr("_core") = py::none();
  self.attr("_core_server_url") = py::none();
  self.attr("_running") = false;
  co_return py::bool_(true);
}

py::object RetireClientMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_retire_client", {{"self"}}}, args, kwargs);
  return MethodCoroutine(RetireClient(v[0]), "_retire_client");
}

py::object GetStatus(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"get_status", {{"self"}}}, args, kwargs);
  py::object self = v[0];
  py::dict status;
  status["running"] = self.attr("_running");
  status["account_id"] = self.attr("_identity").attr("get")("account_id", "");
  status["name"] = self.attr("_identity").attr("get")("name", "");
  status["server"] = self.attr("_server_url");
  status["owner"] = self.attr("_owner_account_id");
  py::object core = self.attr("_core");
  status["ws_connected"] =
      Truthy(core) && Truthy(self.attr("_running")) ? core.attr("is_connected") : py::object(py::bool_(false));
  return status;
}

py::object RunOnWsLoop(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_run_on_ws_loop", {{"self"}, {"coro"}, {"timeout", ArgKind::kAny, py::none()}}}, args, kwargs);
  py::object self = v[0];
  py::object coro = v[1];
  py::object timeout = v[2].is_none() && !kwargs.contains("timeout") && args.size() < 3
                           ? py::object(Mod().attr("_WS_CALL_TIMEOUT_SEC"))
                           : v[2];
  py::object loop = self.attr("_ws_loop");
  const char* refusal = nullptr;
  if (!Truthy(loop)) {
    refusal = "MIREL service not started. Call start() first.";
  } else if (!Truthy(loop.attr("is_running")())) {
    refusal = "MIREL WS event loop not running. Start the service first.";
  }
  if (refusal != nullptr) {
    // Never run; closed so that a refused SDK coroutine leaves no warning.
    if (py::hasattr(coro, "close") && py::module_::import("asyncio").attr("iscoroutine")(coro).cast<bool>()) {
      coro.attr("close")();
    }
    PyErr_SetString(PyExc_RuntimeError, refusal);
    throw py::error_already_set();
  }
  py::object future = py::module_::import("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
  return future.attr("result")(py::arg("timeout") = timeout);
}

// The SDK callbacks: closures over the service that asyncio sees as
// coroutine functions (the message ones) or plain functions.
enum class CallbackKind { kPrivate, kGroup, kStreamCancel, kFriendRequest };

struct Callback {
  CallbackKind kind;
  py::object service;
};

const char* CallbackName(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::kPrivate:
      return "on_private_msg";
    case CallbackKind::kGroup:
      return "on_group_msg";
    case CallbackKind::kStreamCancel:
      return "on_stream_cancel";
    case CallbackKind::kFriendRequest:
      return "on_friend_req";
  }
  return "";
}

PyTask MessageCallbackBody(py::object service, py::object data, bool group) {
  try {
    service.attr(group ? "_handle_group_message" : "_handle_private_message")(data);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error", std::string(group ? "on_group_msg error: " : "on_private_msg error: ") +
                                  ErrorText(service, e),
                     e);
  }
  co_return py::none();
}

py::object CallCallback(const Callback& cb, py::args args, py::kwargs kwargs) {
  const char* name = CallbackName(cb.kind);
  std::vector<py::object> v = Bind({name, {{"data"}}}, args, kwargs);
  py::object data = v[0];
  switch (cb.kind) {
    case CallbackKind::kPrivate:
    case CallbackKind::kGroup:
      return WrapTask(MessageCallbackBody(cb.service, data, cb.kind == CallbackKind::kGroup), name,
                      std::string("MIRELService._register_callbacks.<locals>.") + name);
    case CallbackKind::kStreamCancel:
      cb.service.attr("_handle_stream_cancel")(data);
      return py::none();
    case CallbackKind::kFriendRequest: {
      py::object sender = py::str("unknown");
      py::object missing = py::module_::import("builtins").attr("object")();
      py::object from_id = data.attr("get")("from_id", missing);
      if (!from_id.is(missing)) {
        sender = from_id;
      } else {
        py::object from = data.attr("get")("from", missing);
        if (!from.is(missing)) sender = from;
      }
      Log("info", "Friend request from " + std::string(py::str(sender)));
      return py::none();
    }
  }
  return py::none();
}

py::object MakeCallback(py::object service, CallbackKind kind) {
  py::object cb = Mod().attr("_BridgeCallback")();
  Callback& c = cb.cast<Callback&>();
  c.kind = kind;
  c.service = std::move(service);
  const char* name = CallbackName(kind);
  cb.attr("__name__") = name;
  cb.attr("__qualname__") = std::string("MIRELService._register_callbacks.<locals>.") + name;
  if (kind == CallbackKind::kPrivate || kind == CallbackKind::kGroup) {
    // What asyncio.iscoroutinefunction and inspect look for.
    cb.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    py::module_ inspect = py::module_::import("inspect");
    for (const char* mark : {"_is_coroutine_mark", "_is_coroutine_marker"}) {
      if (py::hasattr(inspect, mark)) cb.attr("_is_coroutine_marker") = inspect.attr(mark);
    }
  }
  return cb;
}

py::object RegisterCallbacks(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_register_callbacks", {{"self"}}}, args, kwargs);
  py::object self = v[0];
  if (!Truthy(self.attr("_core"))) return py::none();
  py::object on_private = MakeCallback(self, CallbackKind::kPrivate);
  py::object on_group = MakeCallback(self, CallbackKind::kGroup);
  py::object on_cancel = MakeCallback(self, CallbackKind::kStreamCancel);
  py::object on_friend = MakeCallback(self, CallbackKind::kFriendRequest);
  try {
    self.attr("_core").attr("on_message")(on_private);
    self.attr("_core").attr("on_group_message")(on_group);
    self.attr("_core").attr("on_stream_cancel")(on_cancel);
    if (py::hasattr(self.attr("_core"), "on_friend_request")) {
      self.attr("_core").attr("on_friend_request")(on_friend);
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("error", "Failed to register MIREL callbacks: " + ErrorText(self, e));
  }
  return py::none();
}

}  // namespace

std::string ErrorText(py::handle service, const py::error_already_set& e) {
  return SafeText(service, py::str(e.value()));
}

std::string SafeText(py::handle service, const std::string& text) {
  std::vector<std::string> secrets;
  try {
    py::object identity = service.attr("_identity");
    if (PyDict_Check(identity.ptr())) {
      py::object sec = identity.attr("get")("signing_sec");
      if (PyUnicode_Check(sec.ptr())) secrets.push_back(py::str(sec));
    }
    py::object core = service.attr("_core");
    if (!core.is_none()) {
      py::object token = py::getattr(core, "access_token", py::none());
      if (PyUnicode_Check(token.ptr())) secrets.push_back(py::str(token));
    }
  } catch (py::error_already_set&) {
    // A service without these fields has no secrets to blank.
  }
  return bridge::RedactSecrets(text, std::move(secrets));
}

std::vector<Method> LifecycleMethods() {
  return {
      {"start_background", &StartBackground},
      {"start", &StartMethod},
      {"stop", &StopMethod},
      {"get_status", &GetStatus},
      {"_run_on_ws_loop", &RunOnWsLoop},
      {"_register_callbacks", &RegisterCallbacks},
      {"_retire_client", &RetireClientMethod},
  };
}

void DefineCallbackType(py::module_& module) {
  py::class_<Callback>(module, "_BridgeCallback", py::dynamic_attr())
      .def(py::init([]() { return Callback{CallbackKind::kFriendRequest, py::none()}; }))
      .def("__call__", [](const Callback& cb, py::args args, py::kwargs kwargs) {
        return CallCallback(cb, std::move(args), std::move(kwargs));
      });
}

}  // namespace quillon::bridge_bind
