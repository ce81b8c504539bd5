// The bridge's event loop and the service lifecycle: start_background,
// start, stop (which also stops every reply the bridge had accepted),
// get_status, _run_on_ws_loop and the connection watch. What to do is
// decided by the core's bridge::Lifecycle (one per service); this file
// does it with the interpreter's objects.
//
// Safety contract: the loop thread's target is the loop's own run_forever,
// so no C++ frame of ours sits on that thread's stack while it waits; at
// interpreter exit the daemon thread is torn down inside the interpreter's
// own code. Every start, through whichever door, goes to the one live loop
// (a new one only when there is none, made under the service's loop lock)
// and runs one at a time there; a caller of start_background is answered
// within its wait whatever the start does. Error records and log lines
// carry the failure's text with the service's secrets blanked.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>

#include "bindings/common/daemon_thread.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/base/clock.h"
#include "core/bridge/lifecycle.h"
#include "core/bridge/process_exit.h"

namespace quillon::bridge_bind {
namespace {

using bridge::HandOff;
using bridge::StartRole;
using bridge::WatchStep;

struct LifecycleBox {
  bridge::Lifecycle life;
};

bridge::Lifecycle& Life(py::handle self) {
  return self.attr("_lifecycle").cast<LifecycleBox&>().life;
}

// Seconds on the steady clock, the lifecycle's time.
double Now() { return Clock::Seconds(TheSystemClock().SteadyNow().time_since_epoch()).count(); }

bridge::WatchTimers Timers() {
  return {TimerSeconds(kConnectionCheck), TimerSeconds(kReconnectFirst),
          TimerSeconds(kReconnectMax)};
}

py::module_ Asyncio() { return py::module_::import("asyncio"); }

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

// ---- the loop ----------------------------------------------------------------

// Interpreter exit ends the open private streams and waits for the
// threads that carry the HTTP fallback sends (the loop's executor); from
// exit on both get _EXIT_SEND_WAIT_SEC. Registered after the executor's
// own exit hook, so it runs before it.
void RegisterExitHookOnce() {
  static bool registered = false;
  if (registered) return;
  py::module_::import("concurrent.futures.thread");
  py::cpp_function hook([] { StopForExit(); });
  py::module_::import("threading").attr("_register_atexit")(hook);
  registered = true;
}

}  // namespace

PyTask ConnectAnew(py::object self, py::object core) {
  py::object disconnecting = Disconnect(self, core, nullptr);
  co_await disconnecting;
  if (!Truthy(core.attr("access_token"))) {
    py::object logging_in = core.attr("login")();
    co_await logging_in;
  }
  py::object connecting = core.attr("connect")();
  co_await connecting;
  co_return py::none();
}

void StopForExit() {
  // The first call sets the deadline; a later one (the exit hook after a
  // server's own signal handling) keeps it.
  if (!bridge::ExitBegun()) bridge::BeginProcessExit(TimerSeconds(kExitSendWait));
  // Open private streams get their end (or their text over HTTP) first.
  EndStreamsAtExit();
}

namespace {

// A new loop on a daemon thread, running when this returns.
py::object MakeLoop(py::handle self) {
  py::object loop = Asyncio().attr("new_event_loop")();
  py::module_ threading = py::module_::import("threading");
  self.attr("_ws_loop") = loop;
  py::object thread = glue::StartDaemonThread(loop.attr("run_forever"), py::tuple());
  self.attr("_ws_thread") = thread;
  py::object ready = threading.attr("Event")();
  loop.attr("call_soon_threadsafe")(ready.attr("set"));
  ready.attr("wait")(5);
  // Services whose loops may hold reply streams at exit (weakly held).
  py::object services = py::getattr(Mod(), "_loop_services", py::none());
  if (services.is_none()) {
    services = py::module_::import("weakref").attr("WeakSet")();
    Mod().attr("_loop_services") = services;
  }
  services.attr("add")(self);
  RegisterExitHookOnce();
  return thread;
}

struct Handed {
  py::object future;       // concurrent.futures.Future of the coroutine
  py::object made_thread;  // the new loop's thread when this hand-off made one
};

// After work handed to loop `generation` ended: a failed start may retire
// a loop that was made for it (the core decides).
py::cpp_function WhenDone(py::object self, py::object loop, std::uint64_t generation,
                          bool is_start) {
  return py::cpp_function([self, loop, generation, is_start](py::object future) {
    try {
      if (!is_start) {
        Life(self).Finished(generation);
        return;
      }
      bool started = false;
      try {
        started = !Truthy(future.attr("cancelled")()) && future.attr("exception")().is_none() &&
                  IsServingRecord(future.attr("result")());
      } catch (py::error_already_set&) {
      }
      if (Life(self).StartEnded(generation, started))
        loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("settling work of the bridge loop");
    }
  });
}

void CloseQuietly(py::handle coro) {
  try {
    if (Truthy(Asyncio().attr("iscoroutine")(coro))) coro.attr("close")();
  } catch (py::error_already_set&) {
  }
}

// Hands `coro` to the bridge loop; a start makes a loop when there is no
// usable one. A refusal raises the RuntimeError the panel shows, and the
// coroutine is closed without having run.
Handed HandToLoop(py::object self, py::object coro, bool is_start) {
  py::object lock = self.attr("_loop_lock");
  lock.attr("acquire")();
  Handed out;
  try {
    py::object loop = self.attr("_ws_loop");
    const bool exists = !loop.is_none();
    bridge::Lifecycle& life = Life(self);
    std::uint64_t generation = 0;
    HandOff where =
        life.Hand(exists, exists && Truthy(loop.attr("is_running")()), is_start, &generation);
    if (where == HandOff::kNewLoop) {
      out.made_thread = MakeLoop(self);
      life.LoopMade();
      loop = self.attr("_ws_loop");
      where = life.Hand(true, true, is_start, &generation);
    }
    if (where != HandOff::kCurrentLoop) {
      PyErr_SetString(PyExc_RuntimeError,
                      where == HandOff::kNoLoop
                          ? "MIREL service not started. Call start() first."
                          : "MIREL WS event loop not running. Start the service first.");
      throw py::error_already_set();
    }
    try {
      out.future = Asyncio().attr("run_coroutine_threadsafe")(coro, loop);
    } catch (...) {
      life.Finished(generation);
      throw;
    }
    out.future.attr("add_done_callback")(WhenDone(self, loop, generation, is_start));
  } catch (...) {
    if (!out.future) CloseQuietly(coro);
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return out;
}

// The start as start_background runs it: whatever it raises, also outside
// the Exception family (an interrupt reaching the task), ends in a record,
// so the waiting caller is always answered.
PyTask GuardedStart(py::object self, py::object start) {
  std::string failure = "unknown";
  try {
    py::object record = co_await start;
    co_return record;
  } catch (py::error_already_set& e) {
    if (IsOrdinaryError(e)) {
      failure = ErrorText(self, e);
      LogWithTraceback("error", "start_background failed: " + failure, e);
    }
  }
  co_return ErrorRecord(failure);
}

py::object StartBackground(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind(
      {"start_background", {{"self"}, {"server_url", ArgKind::kText, py::str(kDefaultServerUrl)}}},
      args, kwargs);
  py::object self = v[0];
  if (Truthy(self.attr("_running"))) return AlreadyRunning(self);
  Handed handed;
  try {
    py::object guarded = WrapTask(GuardedStart(self, self.attr("start")(v[1])), "start",
                                  "MIRELService.start_background.<locals>.start");
    handed = HandToLoop(self, guarded, true);
  } catch (py::error_already_set& e) {
    // No loop or no thread (out of threads, say): answered, not raised.
    if (!IsOrdinaryError(e)) throw;
    const std::string text = ErrorText(self, e);
    LogWithTraceback("error", "start_background failed: " + text, e);
    return ErrorRecord(text);
  }
  py::object record = ErrorRecord("unknown");
  try {
    record = handed.future.attr("result")(py::arg("timeout") = TimerSeconds(kStartWait));
  } catch (py::error_already_set& e) {
    // A time-out leaves the start going on; its loop stays while it does.
    if (!e.matches(PyExc_TimeoutError) && !e.matches(PyExc_Exception)) throw;
  }
  // A loop made for a start that failed is stopped: wait until it is.
  if (!handed.made_thread.is_none() && !IsServingRecord(record) &&
      Truthy(handed.future.attr("done")())) {
    handed.made_thread.attr("join")(5);
  }
  return record;
}

// ---- start and stop --------------------------------------------------------

void EndWatch(py::handle self) {
  for (const char* slot : {"_watch_handle", "_reconnect_task"}) {
    py::object pending = self.attr(slot);
    self.attr(slot) = py::none();
    if (!pending.is_none()) pending.attr("cancel")();
  }
}

void WatchTick(py::object self);

void ScheduleWatch(py::object self, double delay) {
  py::object loop = Asyncio().attr("get_running_loop")();
  py::object previous = self.attr("_watch_handle");
  if (!previous.is_none()) previous.attr("cancel")();
  self.attr("_watch_handle") =
      loop.attr("call_later")(delay, py::cpp_function([self] { WatchTick(self); }));
}

// One reconnect attempt of a dropped connection: the old connection is
// closed (its errors do not matter), then login when the token is gone
// and connect. The callbacks stay registered on the client.
PyTask Reconnect(py::object self, py::object core) {
  bool ok = false;
  std::string failure;
  try {
    py::object anew =
        WrapTask(ConnectAnew(self, core), "_connect_anew", "MIRELService._connect_anew");
    co_await anew;
    ok = true;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  self.attr("_reconnect_task") = py::none();
  // Stopped, or the client replaced, while the attempt ran: not ours now.
  if (!Truthy(self.attr("_running")) || self.attr("_core").ptr() != core.ptr())
    co_return py::none();
  bridge::Lifecycle& life = Life(self);
  if (ok) {
    life.Reconnected();
    Log("info", "MIREL reconnected");
  } else {
    life.ReconnectFailed(failure, Now(), Timers());
    const std::optional<bridge::RetryState> retry = life.Retrying(Now());
    char next[32];
    std::snprintf(next, sizeof next, "%.1f", retry ? retry->retry_in_sec : 0.0);
    Log("warning", "MIREL reconnect failed: " + failure + " (next attempt in " + next + " s)");
  }
  ScheduleWatch(self, 0);
  co_return py::none();
}

// A look at the connection of a running service; a dropped one is retried
// with growing waits until it is back or the service stops.
void WatchTick(py::object self) {
  try {
    self.attr("_watch_handle") = py::none();
    py::object core = self.attr("_core");
    const bool running = Truthy(self.attr("_running")) && Truthy(core);
    bool connected = false;
    if (running) {
      try {
        connected = Truthy(core.attr("is_connected"));
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
      }
    }
    bridge::Lifecycle& life = Life(self);
    const bool was_retrying = life.Retrying(Now()).has_value();
    const WatchStep step = life.Watch(running, connected, Now(), Timers());
    if (step.kind == WatchStep::Kind::kWait) {
      if (!connected && !was_retrying) Log("warning", "MIREL connection lost; reconnecting");
      ScheduleWatch(self, step.wait_sec);
    } else if (step.kind == WatchStep::Kind::kReconnect) {
      self.attr("_reconnect_task") = Asyncio().attr("ensure_future")(
          WrapTask(Reconnect(self, core), "_reconnect", "MIRELService._reconnect"));
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("error", "MIREL connection watch failed: " + ErrorText(self, e));
  }
}

PyTask StartBody(py::object self, py::object server_url) {
  if (!EnsureMirel())
    co_return ErrorRecord("mirelSDK not installed. Install with: pip install mirelSDK");
  self.attr("_server_url") = server_url;
  std::string failure;
  try {
    const bridge::WatchTimers timers = Timers();
    // A client made for another server is retired, not reused: the next
    // lookup makes one for this URL (the agent is found again in data.db).
    py::object core = self.attr("_core");
    py::object made_for = self.attr("_core_server_url");
    if (Truthy(core) && !made_for.is_none() && !server_url.equal(made_for)) {
      py::object retiring = self.attr("_retire_client")();
      co_await retiring;
      self.attr("_identity") = py::dict();
    }
    py::object looking_up = self.attr("get_or_create_identity")(self.attr("_agent_name"));
    py::object identity = co_await looking_up;
    core = self.attr("_core");
    if (!Truthy(core.attr("access_token"))) {
      py::object logging_in = core.attr("login")();
      co_await logging_in;
    }
    py::object connecting = core.attr("connect")();
    co_await connecting;
    self.attr("_register_callbacks")();
    // Who may reach the agent is asked of the network afresh, now; until it
    // answers only the owner is answered, and everyone else's messages wait
    // in order. The kept list of this agent's account (none when the client
    // belongs to another agent now) only orders that wait.
    LoadKeptFriends(self);
    self.attr("_friends_stale") = true;
    GateOf(self).Resume();  // replies are answered again
    AskFriendsAtStart(self);
    py::object owner = self.attr("_owner_account_id");
    if (Truthy(owner)) {
      std::string bind_failure;
      try {
        py::object binding = self.attr("_core").attr("set_owner")(owner);
        co_await binding;
        Log("info", "Owner bound: " + std::string(py::str(owner)));
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
        bind_failure = ErrorText(self, e);
      }
      if (!bind_failure.empty()) Log("warning", "Owner bind failed (non-fatal): " + bind_failure);
    }
    self.attr("_running") = true;
    bridge::Lifecycle& life = Life(self);
    life.StartWatching();
    ScheduleWatch(self, life.Watch(true, true, Now(), timers).wait_sec);
    Log("info", "MIREL service started: account_id=" +
                    First20(identity.attr("get")("account_id", "")) + "...");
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

// One start at a time: a start that finds another under way waits for it
// and answers its record.
PyTask Start(py::object self, py::object server_url) {
  bridge::Lifecycle& life = Life(self);
  const StartRole role = life.BeginStart(Truthy(self.attr("_running")));
  if (role == StartRole::kAlreadyRunning) co_return AlreadyRunning(self);
  if (role == StartRole::kJoin) {
    py::object pending = self.attr("_start_inflight");
    if (pending.is_none()) co_return ErrorRecord("MIREL service is starting");
    py::object shielded = Asyncio().attr("shield")(pending);
    py::object record = co_await shielded;
    co_return record;
  }
  py::object done;
  py::object record;
  try {
    done = Asyncio().attr("get_running_loop")().attr("create_future")();
    self.attr("_start_inflight") = done;
    py::object starting = WrapTask(StartBody(self, server_url), "start", "MIRELService.start");
    record = co_await starting;
  } catch (...) {
    life.EndStart();
    self.attr("_start_inflight") = py::none();
    if (done) done.attr("cancel")();
    throw;
  }
  life.EndStart();
  self.attr("_start_inflight") = py::none();
  done.attr("set_result")(record);
  co_return record;
}

py::object StartMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"start", {{"self"}, {"server_url", ArgKind::kText, py::str(kDefaultServerUrl)}}}, args,
           kwargs);
  return MethodCoroutine(Start(v[0], v[1]), "start");
}

// A stop always stops: every reply accepted is cancelled and nothing more
// is sent; a disconnect that fails (a connection already gone) is logged,
// and the service is stopped all the same.
PyTask Stop(py::object self) {
  const bool running = Life(self).BeginStop(Truthy(self.attr("_running")));
  EndWatch(self);
  if (!running) co_return Record("not_running");
  py::object stopping = WrapTask(StopReplies(self), "stop", "MIRELService.stop");
  co_await stopping;
  py::object core = self.attr("_core");
  if (Truthy(core)) {
    py::object disconnecting = Disconnect(self, core, "MIREL disconnect failed while stopping: ");
    co_await disconnecting;
  }
  self.attr("_running") = false;
  Log("info", "MIREL service stopped");
  co_return Record("stopped");
}

py::object StopMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"stop", {{"self"}}}, args, kwargs);
  return MethodCoroutine(Stop(v[0]), "stop");
}

// Disconnects and drops the current client (identity regeneration, a new
// server): afterwards there is no client and the service is not running.
// A failing disconnect is logged; the client is dropped all the same.
PyTask RetireClient(py::object self) {
  Life(self).BeginStop(true);
  EndWatch(self);
  py::object stopping =
      WrapTask(StopReplies(self), "_retire_client", "MIRELService._retire_client");
  co_await stopping;
  py::object core = self.attr("_core");
  if (!Truthy(core)) {
    self.attr("_running") = false;
    co_return py::bool_(false);
  }
  py::object disconnecting =
      Disconnect(self, core, "Disconnecting the previous MIREL client failed: ");
  co_await disconnecting;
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
  const bool running = Truthy(self.attr("_running"));
  status["running"] = self.attr("_running");
  status["account_id"] = self.attr("_identity").attr("get")("account_id", "");
  status["name"] = self.attr("_identity").attr("get")("name", "");
  status["server"] = self.attr("_server_url");
  status["owner"] = self.attr("_owner_account_id");
  py::object core = self.attr("_core");
  status["ws_connected"] =
      Truthy(core) && running ? core.attr("is_connected") : py::object(py::bool_(false));
  if (std::optional<bridge::RetryState> retry = Life(self).Retrying(Now()); retry && running) {
    status["reconnecting"] = true;
    status["failed_attempts"] = retry->failed_attempts;
    status["retry_in"] = static_cast<double>(std::lround(retry->retry_in_sec * 10)) / 10;
    status["last_error"] = retry->last_error;
  }
  return status;
}

py::object RunOnWsLoop(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_run_on_ws_loop", {{"self"}, {"coro"}, {"timeout", ArgKind::kAny, py::none()}}}, args,
           kwargs);
  py::object timeout = v[2].is_none() && !kwargs.contains("timeout") && args.size() < 3
                           ? py::object(py::float_(TimerSeconds(kWsCallTimeout)))
                           : v[2];
  // The service's own start may bring up a loop (the panel's Start after a
  // failed or missing one); everything else needs the live loop.
  const bool is_start = BridgeCoroutineQualname(v[1]) == "MIRELService.start";
  return HandToLoop(v[0], v[1], is_start).future.attr("result")(py::arg("timeout") = timeout);
}

}  // namespace

std::vector<Method> LifecycleMethods() {
  return {
      {"start_background", &StartBackground},
      {"start", &StartMethod},
      {"stop", &StopMethod},
      {"get_status", &GetStatus},
      {"_run_on_ws_loop", &RunOnWsLoop},
      {"_register_callbacks", &RegisterCallbacksMethod},
      {"_retire_client", &RetireClientMethod},
      {"_redact_secrets", &RedactSecretsMethod},
  };
}

void DefineLifecycleTypes(py::module_& module) {
  DefineCallbackType(module);
  py::class_<LifecycleBox>(module, "_BridgeLifecycle").def(py::init<>());
}

}  // namespace quillon::bridge_bind
