// The dispatch of an accepted message to the agent (prompt, model
// configuration, the group's one-time history load, then the private
// stream or the group reply), its synchronous form, and the texts the
// bridge sends itself (the busy notice, the error replies).
//
// Safety contract: when anything fails the peer gets the generic error
// text and the exception text stays in the log (it can hold paths,
// commands or configuration); a cancelled run (a stop) sends nothing.
// Every co_await is on a named awaitable, alone in its statement (see
// coroutine.h).
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/agent_text.h"

namespace quillon::bridge_bind {

long long NowMillis() {
  return static_cast<long long>(std::floor(ModuleClock().WallSeconds() * 1000.0));
}

namespace {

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
    // A chat session runs in a conversation only this sender's session can
    // name (the session text is the sender's own choice).
    py::object conv_id = Str(bridge::PrivateArchiveId(Utf8(from_id), true));
    if (Filled(chat_session))
      conv_id = Str(bridge::SessionConversationId(Utf8(from_id), Utf8(chat_session)));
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
      if (GateOf(self).stopped()) {  // a stop came first: nothing starts
        Log("info", "Agent run not started: the bridge is stopped");
        coro.attr("close")();
        notice.attr("close")();
        return;
      }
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

}  // namespace quillon::bridge_bind
