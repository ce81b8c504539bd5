// The agent's answer to an accepted message: the dispatch (prompt, model
// configuration, the group's one-time history load), the streamed private
// reply with its keep-alive and cancellation, the group reply, the HTTP
// fallback of a private reply, and the error texts.
//
// Safety contract: the agent loop runs on a daemon worker thread whose body
// is the module's Python pump (no C++ frame on a thread the interpreter may
// end at exit) and hands its items to the loop with call_soon_threadsafe,
// so no loop or executor thread blocks on the agent. What the peer
// receives is decided by the core's forwarder; when anything fails, the
// peer gets the generic error text and the exception text stays in the
// log. The HTTP fallback runs on the loop's executor with the GIL
// released. Only the friend a stream goes to can cancel it. Every co_await
// is on a named awaitable, alone in its statement (see coroutine.h).
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/daemon_thread.h"
#include "bindings/common/json_value.h"
#include "bindings/common/python_gate.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/fallback_send.h"
#include "core/bridge/inbound_rules.h"
#include "core/bridge/reply_forwarder.h"
#include "core/net/http_client.h"

namespace quillon::bridge_bind {
namespace {

using bridge::ReplySend;

void LogException(const std::string& text, py::handle exc) {
  Mod().attr("logger").attr("error")(text, py::arg("exc_info") = exc);
}

long long NowMillis() {
  return static_cast<long long>(std::floor(ModuleClock().WallSeconds() * 1000.0));
}

PyTask SendText(py::object self, bool is_group, py::object group_id, py::object peer,
                py::object text) {
  py::object core = self.attr("_core");
  py::object sending = is_group && Filled(group_id)
                           ? core.attr("send_group_message")(group_id, text)
                           : core.attr("send_message")(peer, text);
  co_await sending;
  co_return py::none();
}

py::object Send(py::handle self, bool is_group, py::object group_id, py::object peer,
                py::object text) {
  return WrapTask(SendText(py::reinterpret_borrow<py::object>(self), is_group, std::move(group_id),
                           std::move(peer), std::move(text)),
                  "send", "send");
}

PyTask NoticeBody(py::object self, bool is_group, py::object group_id, py::object peer,
                  py::object text, const char* prefix) {
  std::string failure;
  try {
    py::object sending = Send(self, is_group, group_id, peer, text);
    co_await sending;
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", prefix + failure);
  co_return py::none();
}

}  // namespace

py::object Notice(py::handle self, bool is_group, py::object group_id, py::object peer,
                  py::object text, const char* failure_prefix) {
  return WrapTask(NoticeBody(py::reinterpret_borrow<py::object>(self), is_group,
                             std::move(group_id), std::move(peer), std::move(text), failure_prefix),
                  "_send_error_reply", "MIRELService._send_error_reply");
}

namespace {

// ---- dispatch --------------------------------------------------------------------

PyTask Dispatch(py::object self, py::object from_id, py::object content, py::object sender_name,
                bool is_group, py::object group_id, py::object group_name, bool is_mentioned,
                py::object chat_session) {
  py::object prompt;
  if (is_group) {
    py::object label = Filled(group_name) ? group_name : group_id;
    prompt = Str(
        bridge::GroupPrompt(Utf8(label), Utf8(sender_name), RoleOf(self, from_id), Utf8(content)));
  } else {
    prompt = Str(bridge::PrivatePrompt(Utf8(sender_name), Utf8(from_id), Utf8(content)));
  }
  bool failed = false;
  try {
    py::object chat = Chat();
    (void)chat.attr("run_agent_loop_stream");
    py::object config = chat.attr("_get_main_agent_llm_config")();
    if (!Filled(config) || !Filled(config.attr("get")("model"))) {
      Log("warning", "No LLM config available, cannot process MIREL message");
      py::object sending =
          Send(self, is_group, group_id, from_id, py::str("[Error] IDE has no LLM configured"));
      co_await sending;
      co_return py::none();
    }
    py::object conv_id = py::str("mirel_pm_") + from_id;
    if (Filled(chat_session)) conv_id = conv_id + py::str("_") + chat_session;
    const std::string hex = Utf8(Mod().attr("uuid").attr("uuid4")().attr("hex"));
    py::str msg_id("msg_" + std::to_string(NowMillis()) + "_" + hex.substr(0, 6));
    if (is_group) {
      // One history load per group, marked before it starts: later
      // messages do not wait for it, and a failed load is not repeated.
      py::object loaded = self.attr("_group_history_loaded");
      if (!loaded.contains(group_id)) {
        loaded.attr("add")(group_id);
        std::string trigger_failure;
        try {
          py::object loading = self.attr("_lazy_load_group_history")(group_id, group_name);
          co_await loading;
        } catch (py::error_already_set& e) {
          if (!IsOrdinaryError(e)) throw;
          trigger_failure = ErrorText(self, e);
        }
        if (!trigger_failure.empty())
          Log("debug", "[MIREL] Group history lazy-load trigger failed: " + trigger_failure);
      }
      py::object replying = self.attr("_process_group_reply")(from_id, group_id, prompt, config,
                                                              msg_id, py::bool_(is_mentioned));
      co_await replying;
    } else {
      py::object replying =
          self.attr("_process_pm_stream")(from_id, prompt, config, msg_id, conv_id);
      co_await replying;
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error", "Agent loop dispatch failed: " + ErrorText(self, e), e);
    failed = true;
  } catch (const std::exception& e) {
    Log("error", std::string("Agent loop dispatch failed: ") + e.what());
    failed = true;
  }
  if (failed) {
    try {
      py::object sending =
          Send(self, is_group, group_id, from_id, py::str(bridge::kGenericErrorText));
      co_await sending;
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
  }
  co_return py::none();
}

void RequireTextOrNone(py::handle value, const char* name) {
  if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return;
  PyErr_SetString(PyExc_TypeError, (std::string("Argument '") + name +
                                    "' has incorrect type (expected str or None, got " +
                                    Py_TYPE(value.ptr())->tp_name + ")")
                                       .c_str());
  throw py::error_already_set();
}

Signature DispatchSignature(const char* name, bool with_session) {
  Signature sig{name,
                {{"self"},
                 {"from_id", ArgKind::kText},
                 {"content", ArgKind::kText},
                 {"sender_name", ArgKind::kText},
                 {"is_group", ArgKind::kAny, py::bool_(false)},
                 {"group_id", ArgKind::kAny, py::none()},
                 {"group_name", ArgKind::kAny, py::none()},
                 {"is_mentioned", ArgKind::kAny, py::bool_(false)}}};
  if (with_session) sig.params.push_back({"chat_session_id", ArgKind::kText, py::str("")});
  return sig;
}

py::object DispatchCoroutine(std::vector<py::object>& v) {
  RequireTextOrNone(v[5], "group_id");
  RequireTextOrNone(v[6], "group_name");
  py::object session = v.size() > 8 ? v[8] : py::str("");
  return MethodCoroutine(
      Dispatch(v[0], v[1], v[2], v[3], Filled(v[4]), v[5], v[6], Filled(v[7]), session),
      "_dispatch_to_agent_loop_async");
}

}  // namespace

py::object DispatchMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind(DispatchSignature("_dispatch_to_agent_loop_async", true), args, kwargs);
  return DispatchCoroutine(v);
}

// The synchronous form: hands the message's agent run to the bridge loop
// from any thread and returns without waiting for it; on the loop the run
// is held like any other until it ends. A run that cannot be started
// there is logged, and the peer is sent the generic error text through
// _send_error_reply.
py::object DispatchNowMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind(DispatchSignature("_dispatch_to_agent_loop", false), args, kwargs);
  py::object self = v[0];
  py::object coro = DispatchCoroutine(v);
  py::object loop = self.attr("_ws_loop");
  py::object notice = self.attr("_send_error_reply")(
      v[1], py::bool_(Filled(v[4])), Filled(v[5]) ? v[5] : py::str(""),
      Str(std::string_view(bridge::kGenericErrorText).substr(8)));
  try {
    if (loop.is_none() || !Truthy(loop.attr("is_running")())) {
      throw std::runtime_error("MIREL WS event loop not running. Start the service first.");
    }
    loop.attr("call_soon_threadsafe")(py::cpp_function([self, coro, notice]() {
      try {
        Schedule(self, coro);
        notice.attr("close")();
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
        Log("error", "Agent loop dispatch failed: " + ErrorText(self, e));
        Schedule(self, notice);
      }
    }));
    return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("error", "Agent loop dispatch failed: " + ErrorText(self, e));
  } catch (const std::exception& e) {
    Log("error", std::string("Agent loop dispatch failed: ") + e.what());
  }
  // Without a loop nothing can be sent either.
  coro.attr("close")();
  notice.attr("close")();
  return py::none();
}

py::object ErrorReplyMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_send_error_reply",
                                    {{"self"},
                                     {"target_id", ArgKind::kText},
                                     {"is_group"},
                                     {"group_id", ArgKind::kText},
                                     {"error_msg", ArgKind::kText}}},
                                   args, kwargs);
  return Notice(v[0], Filled(v[2]), v[3], v[1], py::str("[Error] ") + v[4],
                "Failed to send error reply: ");
}

namespace {

// ---- the agent run and the sends ------------------------------------------------------

// One run of the host's agent loop on a worker thread; its items, then a
// failure (an exception object) or `sentinel`, arrive in `queue`. `stop`
// closes the agent's iterator after its next item; `wake` puts `wake_mark`
// in the queue.
struct AgentRun {
  py::object queue, sentinel, wake_mark, stop, wake;
};

AgentRun StartAgentRun(py::object loop, py::object prompt, py::object config, py::object conv_id) {
  py::module_ functools = py::module_::import("functools");
  py::object object = py::module_::import("builtins").attr("object");
  AgentRun run{py::module_::import("asyncio").attr("Queue")(), object(), object(),
               py::module_::import("threading").attr("Event")(), py::none()};
  py::object deliver =
      functools.attr("partial")(loop.attr("call_soon_threadsafe"), run.queue.attr("put_nowait"));
  run.wake = functools.attr("partial")(deliver, run.wake_mark);
  py::dict kw;
  kw["conv_id"] = conv_id;
  py::object make =
      functools.attr("partial")(Chat().attr("run_agent_loop_stream"), prompt, config, **kw);
  glue::StartDaemonThread(Mod().attr("_agent_pump"),
                          py::make_tuple(make, deliver, run.sentinel, run.stop));
  return run;
}

// Where one reply goes: a friend's stream or a group.
struct ReplyTarget {
  py::object peer, stream_id, msg_id;
};

// What sending an outbox did: the sends that succeeded, and why the first
// failed one failed (the rest are then not sent).
struct Flushed {
  long sent = 0;
  std::string failure;
};

PyTask FlushBody(py::object self, ReplyTarget t, std::vector<ReplySend> sends, Flushed* flushed) {
  for (ReplySend& s : sends) {
    try {
      py::object core = self.attr("_core");
      py::object sending;
      if (s.kind == ReplySend::Kind::kChunk) {
        sending =
            core.attr("send_stream_chunk")(t.peer, py::str(s.chunk_type), glue::ToPython(s.content),
                                           py::arg("stream_id") = t.stream_id);
      } else if (s.kind == ReplySend::Kind::kText) {
        sending = core.attr("send_group_message")(t.peer, glue::ToPython(s.content));
      } else {
        sending =
            core.attr("send_stream_end")(t.peer, t.msg_id, py::arg("stream_id") = t.stream_id);
      }
      co_await sending;
      ++flushed->sent;
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      flushed->failure = ErrorText(self, e);
      break;
    }
  }
  co_return py::none();
}

// Sends `sends` in order; `flushed` (owned by the awaiting coroutine)
// says how it went.
py::object Flush(const py::object& self, const ReplyTarget& t, std::vector<ReplySend> sends,
                 Flushed* flushed) {
  return WrapTask(FlushBody(self, t, std::move(sends), flushed), "send", "send");
}

PyTask KeepAlive(py::object self, ReplyTarget target) {
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  bridge::ReplyForwarder ticks(bridge::ReplyMode::kStream);
  bridge::ReplyOutbox out;
  for (;;) {
    py::object sleeping = sleep(TimerSeconds(kKeepAlive));
    co_await sleeping;
    ticks.KeepAlive(out);
    Flushed flushed;  // a lost keep-alive is not worth a line
    py::object sending = Flush(self, target, out.Take(), &flushed);
    co_await sending;
  }
}

// Removes the stream from the active list and, unless the reply ended
// normally, tells the worker to close the agent's iterator; runs however
// the stream coroutine ends (also when its task is cancelled).
struct StreamScope {
  py::object self, record, keepalive;
  bool ended_normally = false;
  ~StreamScope() {
    glue::RunQuietly("ending a MIREL reply stream", [this] {
      if (!ended_normally) record[py::int_(2)].attr("set")();
      if (keepalive) keepalive.attr("cancel")();
      LockHold hold(self.attr("_stream_cancelled_lock"));
      py::list active = self.attr("_active_streams");
      for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(active.size()); ++i) {
        if (py::object(active[static_cast<size_t>(i)]).is(record)) {
          PySequence_DelItem(active.ptr(), i);
          break;
        }
      }
    });
  }
};

PyTask PmStream(py::object self, py::object friend_id, py::object prompt, py::object config,
                py::object msg_id, py::object conv_id) {
  (void)Chat().attr("run_agent_loop_stream");
  {
    LockHold hold(self.attr("_stream_cancelled_lock"));
    self.attr("_stream_cancelled")[friend_id] = false;
  }
  py::module_ asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  const ReplyTarget target{
      friend_id, py::str("ide_pm_") + friend_id + py::str("_" + std::to_string(NowMillis())),
      msg_id};
  bridge::ReplyForwarder forwarder(bridge::ReplyMode::kStream);
  bridge::ReplyOutbox out;
  long chunks_sent = 0;

  forwarder.Start(out);
  Flushed first;
  py::object sending = Flush(self, target, out.Take(), &first);
  co_await sending;
  if (!first.failure.empty())
    Log("warning", "Failed to send initial thinking chunk: " + first.failure);

  AgentRun run =
      StartAgentRun(loop, prompt, config,
                    Filled(conv_id) ? conv_id : py::object(py::str("mirel_pm_") + friend_id));
  py::list record;
  for (const py::object& part : {friend_id, target.stream_id, run.stop, run.wake})
    record.append(part);
  StreamScope scope{self, record, py::object()};
  {
    LockHold hold(self.attr("_stream_cancelled_lock"));
    self.attr("_active_streams").attr("append")(record);
  }
  scope.keepalive = loop.attr("create_task")(
      WrapTask(KeepAlive(self, target), "_keepalive_thinking",
               "MIRELService._process_pm_stream.<locals>._keepalive_thinking"));

  bool run_over = false;  // the worker has said its last item
  for (;;) {
    py::object item;
    try {
      py::object getting = run.queue.attr("get")();
      item = co_await getting;
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      run_over = true;  // nothing more can be read from it
      break;
    }
    if (item.is(run.sentinel)) {
      run_over = true;
      break;
    }
    if (Truthy(run.stop.attr("is_set")())) {
      Log("info", "Stream cancelled by user for " + Utf8(friend_id));
      run_over = true;  // the worker closes the agent's run after this item
      break;
    }
    bridge::ReplyStep step;
    if (PyExceptionInstance_Check(item.ptr())) {
      Log("warning", "LLM stream error: " + SafeText(self, Utf8(item)));
      forwarder.Fail(out);
      step.kind = bridge::ReplyStep::Kind::kDone;
      step.event_type = "text";
    } else if (PyUnicode_Check(item.ptr())) {
      step = forwarder.Feed(Utf8(item), out);
      if (!step.warning.empty()) Log("warning", step.warning);
    }
    Flushed flushed;
    sending = Flush(self, target, out.Take(), &flushed);
    co_await sending;
    chunks_sent += flushed.sent;
    if (!flushed.failure.empty()) {
      Log("warning",
          "Failed to send stream chunk (type=" + step.event_type + "): " + flushed.failure);
    }
    if (step.kind == bridge::ReplyStep::Kind::kDone) break;
  }
  // The agent's run goes on after its "done" (it may still store the
  // turn): this reply keeps the conversation's slot until the run has
  // ended, so the next reply there never runs beside it.
  while (!run_over) {
    py::object getting = run.queue.attr("get")();
    py::object item = co_await getting;
    run_over = item.is(run.sentinel);
  }
  scope.ended_normally = !Truthy(run.stop.attr("is_set")());
  scope.keepalive.attr("cancel")();
  py::set waiting;
  waiting.add(scope.keepalive);
  py::object ending = asyncio.attr("wait")(waiting);
  co_await ending;

  forwarder.Finish(out);
  Flushed end;
  sending = Flush(self, target, out.Take(), &end);
  co_await sending;
  if (end.failure.empty()) {
    Log("info", "PM stream end: friend=" + Utf8(friend_id) +
                    ", chunks=" + std::to_string(chunks_sent) +
                    ", text_len=" + std::to_string(py::len(Str(forwarder.text()))));
    co_return py::none();
  }
  Log("error", "Failed to send stream_end: " + end.failure);
  if (forwarder.text().empty()) co_return py::none();
  // Off the loop thread: other messages and the panel's operations go on
  // while the request waits for its answer.
  std::string failure;
  try {
    py::object posting = loop.attr("run_in_executor")(py::none(), self.attr("_http_fallback_send"),
                                                      friend_id, Str(forwarder.text()), msg_id);
    co_await posting;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  if (!failure.empty()) Log("error", "HTTP fallback send failed: " + failure);
  co_return py::none();
}

PyTask GroupReply(py::object self, py::object group_id, py::object prompt, py::object config) {
  (void)Chat().attr("run_agent_loop_stream");
  py::object group_config = config.attr("copy")();
  group_config[py::str("system_prompt")] =
      py::object(self.attr("_GROUP_SYSTEM_PROMPT")) + Str(bridge::kGroupTrustRules);
  AgentRun run = StartAgentRun(py::module_::import("asyncio").attr("get_running_loop")(), prompt,
                               group_config, py::str("mirel_grp_") + group_id);
  // However the walk ends, the worker closes the agent's iterator after
  // its next item unless the iterator ran out by itself.
  struct StopScope {
    py::object stop;
    ~StopScope() {
      glue::RunQuietly("stopping a MIREL group reply", [this] { stop.attr("set")(); });
    }
  } stop_scope{run.stop};

  bridge::ReplyForwarder forwarder(bridge::ReplyMode::kWhole);
  bridge::ReplyOutbox out;
  const std::string gid = Utf8(group_id);
  std::string failure;
  py::object failure_exc;
  bool run_over = false;  // the worker has said its last item
  for (;;) {
    py::object getting = run.queue.attr("get")();
    py::object item = co_await getting;
    if (item.is(run.sentinel)) {
      run_over = true;
      break;
    }
    if (PyExceptionInstance_Check(item.ptr())) {
      failure_exc = item;
      failure = SafeText(self, Utf8(item));
      break;
    }
    if (!PyUnicode_Check(item.ptr())) {
      failure = "agent item is not text";
      run_over = true;  // what else it says is not read (stopped below)
      break;
    }
    bridge::ReplyStep step = forwarder.Feed(Utf8(item), out);
    if (!step.warning.empty()) Log("warning", step.warning);
    if (step.kind == bridge::ReplyStep::Kind::kFailed) failure = step.failure;
    if (step.kind != bridge::ReplyStep::Kind::kGoOn) break;
  }
  // As for a friend's reply, the conversation's slot is held until the
  // agent's run has ended, also after its "done"; what it says after that
  // is not read, so the worker closes it after its next item.
  if (!run_over) run.stop.attr("set")();
  while (!run_over) {
    py::object getting = run.queue.attr("get")();
    py::object item = co_await getting;
    run_over = item.is(run.sentinel);
  }
  if (failure_exc) {
    LogException("Group reply agent loop failed: " + failure, failure_exc);
    forwarder.Fail(out);
  } else if (!failure.empty()) {
    Log("error", "Group reply agent loop failed: " + failure);
    forwarder.Fail(out);
  } else if (forwarder.Finish(out)) {
    Log("info", "Group " + gid + ": agent produced no text, sending fallback");
  }
  std::vector<ReplySend> sends = out.Take();  // the one message
  const std::string text = sends.front().content.get<std::string>();
  Flushed flushed;
  py::object sending = Flush(self, {group_id, py::none(), py::none()}, std::move(sends), &flushed);
  co_await sending;
  if (flushed.failure.empty())
    Log("info", "Group reply sent to " + gid + ": " + std::string(bridge::Utf8Prefix(text, 80)));
  failure = flushed.failure;
  if (!failure.empty()) Log("error", "Failed to send group reply: " + failure);
  co_return py::none();
}

}  // namespace

py::object PmStreamMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_process_pm_stream",
                                    {{"self"},
                                     {"friend_id", ArgKind::kText},
                                     {"prompt", ArgKind::kText},
                                     {"llm_config", ArgKind::kDict},
                                     {"msg_id", ArgKind::kText},
                                     {"conv_id", ArgKind::kText, py::str("")}}},
                                   args, kwargs);
  return MethodCoroutine(PmStream(v[0], v[1], v[2], v[3], v[4], v[5]), "_process_pm_stream");
}

py::object GroupReplyMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_process_group_reply",
                                    {{"self"},
                                     {"from_id"},
                                     {"group_id", ArgKind::kText},
                                     {"prompt", ArgKind::kText},
                                     {"llm_config", ArgKind::kDict},
                                     {"msg_id"},
                                     {"is_mentioned"}}},
                                   args, kwargs);
  return MethodCoroutine(GroupReply(v[0], v[2], v[3], v[4]), "_process_group_reply");
}

py::object HttpFallbackSend(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_http_fallback_send",
                                    {{"self"},
                                     {"friend_id", ArgKind::kText},
                                     {"content", ArgKind::kText},
                                     {"msg_id", ArgKind::kText}}},
                                   args, kwargs);
  py::object self = v[0];
  std::string failure;
  try {
    const std::string friend_id = Utf8(v[1]);
    std::string body = bridge::FallbackMessageBody(friend_id, Utf8(v[2]), Utf8(v[3]));
    const std::string url = Utf8(self.attr("_server_url"));
    Status sent;
    {
      glue::GilReleased unlocked;
      sent = bridge::PostFallbackMessage(net::DefaultHttpClient(), url, std::move(body));
    }
    if (sent.ok()) {
      Log("info",
          "HTTP fallback send OK: friend=" + friend_id + ", len=" + std::to_string(py::len(v[2])));
      return py::none();
    }
    failure = sent.message();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  try {
    Log("error", "HTTP fallback send failed: " + SafeText(self, failure));
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
  }
  return py::none();
}

}  // namespace quillon::bridge_bind
