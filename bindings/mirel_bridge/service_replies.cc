// The agent's answer to an accepted message: the streamed private reply
// with its keep-alive and cancellation, the group reply, the HTTP fallback
// of a private reply, and the end of open streams at interpreter exit.
//
// Safety contract: the agent loop runs on a daemon worker thread whose body
// is the module's Python pump (no C++ frame on a thread the interpreter may
// end at exit) and hands its items to the loop with call_soon_threadsafe,
// so no loop or executor thread blocks on the agent. What the peer
// receives is decided by the core's forwarder; when the agent fails, the
// peer gets the generic error text and the exception text stays in the
// log. A friend who may have missed text (a failed text chunk or stream
// end) gets the whole reply over HTTP, on the loop's executor with the GIL
// released; a stop cancels that post as well. Only the friend a stream
// goes to can cancel it. Every co_await is on a named awaitable, alone in
// its statement (see coroutine.h).
#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>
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
#include "core/bridge/process_exit.h"
#include "core/bridge/reply_forwarder.h"
#include "core/net/http_client.h"

namespace quillon::bridge_bind {
namespace {

using bridge::ReplySend;

void LogException(const std::string& text, py::handle exc) {
  Mod().attr("logger").attr("error")(text, py::arg("exc_info") = exc);
}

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

// What sending an outbox did: the sends that succeeded, why the first
// failed one failed (the rest are then not sent), and whether a text chunk
// was among those that failed or were not sent.
struct Flushed {
  long sent = 0;
  std::string failure;
  bool text_lost = false;
};

PyTask FlushBody(py::object self, ReplyTarget t, std::vector<ReplySend> sends, Flushed* flushed) {
  for (std::size_t i = 0; i < sends.size(); ++i) {
    ReplySend& s = sends[i];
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
      for (std::size_t k = i; k < sends.size(); ++k) {
        if (sends[k].kind == ReplySend::Kind::kChunk && sends[k].chunk_type == "text")
          flushed->text_lost = true;
      }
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

  bool run_over = false;   // the worker has said its last item
  bool text_lost = false;  // a text chunk failed or was not sent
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
      Log("info",
          (bridge::ExitBegun() ? "Stream ended at exit for " : "Stream cancelled by user for ") +
              Utf8(friend_id));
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
    text_lost = text_lost || flushed.text_lost;
    if (!flushed.failure.empty()) {
      Log("warning",
          "Failed to send stream chunk (type=" + step.event_type + "): " + flushed.failure);
    }
    if (step.kind == bridge::ReplyStep::Kind::kDone) break;
  }
  // The agent's run goes on after its "done" (it may still store the
  // turn): this reply keeps the conversation's slot until the run has
  // ended, so the next reply there never runs beside it.
  // A cancel or the interpreter's exit does not wait for it.
  while (!run_over) {
    py::object getting = run.queue.attr("get")();
    py::object item = co_await getting;
    run_over = item.is(run.sentinel) || Truthy(run.stop.attr("is_set")());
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
  const bool end_sent = end.failure.empty();
  if (end_sent) {
    Log("info", "PM stream end: friend=" + Utf8(friend_id) +
                    ", chunks=" + std::to_string(chunks_sent) +
                    ", text_len=" + std::to_string(py::len(Str(forwarder.text()))));
  } else {
    Log("error", "Failed to send stream_end: " + end.failure);
  }
  if (!bridge::NeedsWholeReply(forwarder.text(), end_sent, text_lost)) co_return py::none();
  // Off the loop thread: other messages and the panel's operations go on
  // while the request waits for its answer. A stop cancels this task, and
  // the post with it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  struct CancelOnUnwind {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~CancelOnUnwind() {
      if (!done) flag->store(true);
    }
  } cancel_on_unwind{cancelled};
  py::object post =
      py::cpp_function([self, friend_id, text = Str(forwarder.text()), msg_id, cancelled]() {
        FallbackSend(self, friend_id, text, msg_id, [cancelled] { return cancelled->load(); });
      });
  if (bridge::ExitBegun()) {
    // No new thread starts once the interpreter exits: posted from here,
    // within the exit's deadline.
    post();
    cancel_on_unwind.done = true;
    co_return py::none();
  }
  std::string failure;
  try {
    py::object posting = loop.attr("run_in_executor")(py::none(), post);
    co_await posting;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  cancel_on_unwind.done = true;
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
  FallbackSend(v[0], v[1], v[2], v[3], nullptr);
  return py::none();
}

void EndStreamsAtExit() {
  py::object services = py::getattr(Mod(), "_loop_services", py::none());
  if (services.is_none()) return;
  const py::list all(services);
  py::list wakes;
  for (py::handle svc : all) {
    LockHold hold(svc.attr("_stream_cancelled_lock"));
    for (py::handle record : svc.attr("_active_streams")) {
      record[py::int_(2)].attr("set")();
      wakes.append(record[py::int_(3)]);
    }
  }
  if (wakes.empty()) return;
  for (py::handle wake : wakes) {
    try {
      wake();
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;  // that loop is gone: nothing to wake
    }
  }
  // Each stream sends its end (or posts its text) on its loop meanwhile;
  // the exit's deadline bounds the wait.
  py::object sleep = py::module_::import("time").attr("sleep");
  while (!bridge::ExitDeadlinePassed()) {
    bool open = false;
    for (py::handle svc : all) open = open || py::len(svc.attr("_active_streams")) > 0;
    if (!open) break;
    sleep(0.01);
  }
}

void FallbackSend(py::handle self, py::handle friend_id, py::handle content, py::handle msg_id,
                  std::function<bool()> cancelled) {
  std::string failure;
  try {
    const std::string peer = Utf8(friend_id);
    std::string body = bridge::FallbackMessageBody(peer, Utf8(content), Utf8(msg_id));
    const std::string url = Utf8(self.attr("_server_url"));
    Status sent;
    {
      glue::GilReleased unlocked;
      sent = bridge::PostFallbackMessage(net::DefaultHttpClient(), url, std::move(body),
                                         bridge::kFallbackTimeoutSec, std::move(cancelled));
    }
    if (sent.ok()) {
      Log("info",
          "HTTP fallback send OK: friend=" + peer + ", len=" + std::to_string(py::len(content)));
      return;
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
}

}  // namespace quillon::bridge_bind
