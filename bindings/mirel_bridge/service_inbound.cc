// Inbound private messages and the agent's answer to them: intake
// (filters, de-duplication, the sender rule, archive), the agent dispatch,
// the streamed private reply with its keep-alive and cancellation, the
// HTTP fallback, and the friend list that the sender rule consults.
//
// Safety contract: only the bound owner and accepted friends reach the
// agent, which can read files and run commands; anyone else's message is
// archived and logged, never dispatched. The sender is the network's
// top-level sender field, never one nested in the payload. The agent loop
// runs on a daemon worker thread whose body is the module's Python pump
// (no C++ frame on a thread the interpreter may end at exit) and hands its
// items to the loop with call_soon_threadsafe, so no loop or executor
// thread blocks on the agent. The HTTP fallback runs on the loop's
// executor with the GIL released. A failure sends the peer a generic text;
// the exception text stays in the log. No error escapes a message
// callback's task except cancellation.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/fallback_send.h"
#include "core/bridge/inbound_rules.h"
#include "core/net/http_client.h"

namespace quillon::bridge_bind {

// ---- shared helpers (inbound.h) -------------------------------------------

bool Filled(py::handle value) {
  if (!value) return false;
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object NestedObject(py::handle payload) {
  py::object nested = py::reinterpret_borrow<py::object>(payload).attr("get")("data");
  if (!Filled(nested)) return py::dict();
  if (!PyDict_Check(nested.ptr())) {
    throw py::type_error(std::string("the 'data' of an inbound message must be an object, not ") +
                         Py_TYPE(nested.ptr())->tp_name);
  }
  return nested;
}

py::object FirstFilled(std::initializer_list<Lookup> lookups, py::object fallback) {
  py::object last = py::none();
  for (const Lookup& l : lookups) {
    PyObject* raw = PyDict_GetItemString(l.where.ptr(), l.key);  // borrowed
    py::object value = raw ? py::reinterpret_borrow<py::object>(raw) : py::object(py::none());
    if (Filled(value)) return value;
    last = value;
  }
  return fallback ? fallback : last;
}

void RequireText(py::handle value, const char* name) {
  if (PyUnicode_CheckExact(value.ptr())) return;
  throw py::type_error(std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                       Py_TYPE(value.ptr())->tp_name + ")");
}

std::string Head(py::handle value, long n) {
  py::str text = py::str(value);
  return py::str(text[py::slice(0, n, 1)]);
}

bool IsPositiveNumber(py::handle value) {
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return false;
  return py::reinterpret_borrow<py::object>(value) > py::int_(0);
}

std::string TimeWindow(py::handle ts) {
  py::object whole = py::module_::import("builtins").attr("int")(ts);
  return py::str(whole.attr("__floordiv__")(10000));
}

namespace {


constexpr size_t kDedupeLimit = 1000;
constexpr size_t kDedupeKeep = 500;

}  // namespace

bool Seen(py::handle self, py::handle key) {
  LockHold hold(self.attr("_processed_msg_ids_lock"));
  return PySequence_Contains(self.attr("_processed_msg_ids").ptr(), key.ptr()) == 1;
}

void Remember(py::handle self, py::handle key) {
  LockHold hold(self.attr("_processed_msg_ids_lock"));
  py::object ids = self.attr("_processed_msg_ids");
  py::object order = self.attr("_processed_msg_order");
  if (PySequence_Contains(ids.ptr(), key.ptr()) == 1) return;
  ids.attr("add")(key);
  order.attr("append")(key);
  if (py::len(ids) <= kDedupeLimit) return;
  // Newest first from the end of the arrival order; entries that reached
  // the set some other way have no place in that order and go.
  py::set kept;
  py::list newest;
  const py::ssize_t n = static_cast<py::ssize_t>(py::len(order));
  for (py::ssize_t i = n - 1; i >= 0 && py::len(kept) < kDedupeKeep; --i) {
    py::object k = order[py::int_(i)];
    if (PySequence_Contains(ids.ptr(), k.ptr()) == 1 && !kept.contains(k)) {
      kept.add(k);
      newest.append(k);
    }
  }
  newest.attr("reverse")();
  self.attr("_processed_msg_ids") = kept;
  self.attr("_processed_msg_order") = py::module_::import("collections").attr("deque")(newest);
}

void Schedule(py::handle self, py::object coro) {
  py::object task;
  try {
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    task = loop.attr("create_task")(coro);
  } catch (py::error_already_set&) {
    try {
      coro.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing an unscheduled dispatch");
    }
    throw;
  }
  py::object tasks = self.attr("_inbound_tasks");
  tasks.attr("add")(task);
  task.attr("add_done_callback")(tasks.attr("discard"));
}

bool IsOwner(py::handle self, py::handle sender) {
  py::object owner = self.attr("_owner_account_id");
  return Filled(owner) && PyUnicode_Check(sender.ptr()) && py::reinterpret_borrow<py::object>(sender).equal(owner);
}

bool IsFriend(py::handle self, py::handle sender) {
  if (!PyUnicode_Check(sender.ptr()) || !Filled(sender)) return false;
  return PySequence_Contains(self.attr("_friend_ids").ptr(), sender.ptr()) == 1;
}

bool SenderMayDispatch(py::handle self, py::handle payload) {
  py::object top = FirstFilled({{payload, "from"}, {payload, "fromId"}}, py::str(""));
  return IsOwner(self, top) || IsFriend(self, top);
}

py::object LocalStamp() { return Mod().attr("time").attr("strftime")("%Y-%m-%dT%H:%M:%S"); }

void LogException(const char* level, const std::string& text, py::handle exc) {
  Mod().attr("logger").attr(level)(text, py::arg("exc_info") = exc);
}

namespace {

py::object Chat() { return py::module_::import("routes.chat"); }

long long NowMillis() {
  const double now = Mod().attr("time").attr("time")().cast<double>();
  return static_cast<long long>(std::floor(now * 1000.0));
}

// ---- the friend list ---------------------------------------------------------

// Accepted friends' account ids from a list_friends answer: text entries,
// or objects with "account_id" / "accountId" / "friend_id" whose "status",
// when given, is not a pending or refused one.
py::object FriendIdsFrom(py::handle result) {
  py::set ids;
  if (!PyList_Check(result.ptr()) && !PyTuple_Check(result.ptr())) return ids;
  for (py::handle entry : result) {
    if (PyUnicode_Check(entry.ptr())) {
      if (Filled(entry)) ids.add(entry);
      continue;
    }
    if (!PyDict_Check(entry.ptr())) continue;
    py::object status = FirstFilled({{entry, "status"}}, py::str(""));
    if (PyUnicode_Check(status.ptr())) {
      const std::string s = py::str(status.attr("lower")());
      if (s == "pending" || s == "requested" || s == "rejected" || s == "blocked" || s == "deleted") continue;
    }
    py::object id = FirstFilled({{entry, "account_id"}, {entry, "accountId"}, {entry, "friend_id"}}, py::str(""));
    if (PyUnicode_Check(id.ptr()) && Filled(id)) ids.add(id);
  }
  return ids;
}

double Now() { return Mod().attr("time").attr("time")().cast<double>(); }

void KeepFriends(py::handle self, py::handle result) {
  self.attr("_friend_ids") = FriendIdsFrom(result);
  self.attr("_friends_stale") = false;
  self.attr("_friends_refreshed_at") = Now();
}

py::object RememberFriends(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_remember_friends", {{"self"}, {"friends"}}}, args, kwargs);
  if (PyList_Check(v[1].ptr()) || PyTuple_Check(v[1].ptr())) KeepFriends(v[0], v[1]);
  return py::none();
}

PyTask RefreshFriends(py::object self) {
  py::object core = self.attr("_core");
  if (!Filled(core)) co_return py::bool_(false);
  std::string failure;
  try {
    py::object result = co_await core.attr("list_friends")();
    if (PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) {
      KeepFriends(self, result);
      co_return py::bool_(true);
    }
    failure = std::string("Expected list, got ") + Py_TYPE(result.ptr())->tp_name;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("warning", "Friend list refresh failed: " + failure);
  co_return py::bool_(false);
}

py::object RefreshFriendsMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_refresh_friends", {{"self"}}}, args, kwargs);
  return MethodCoroutine(RefreshFriends(v[0]), "_refresh_friends");
}

// ---- private intake --------------------------------------------------------

void ArchivePrivate(py::handle from_id, py::handle sender_name, py::handle content) {
  try {
    py::object chat = Chat();
    py::object get = chat.attr("get_conversation");
    py::object save = chat.attr("save_conversation");
    py::object conv_id = py::str("mirel_pm_") + py::reinterpret_borrow<py::object>(from_id);
    py::object conv = get(conv_id);
    if (!Filled(conv)) {
      py::dict fresh;
      fresh["id"] = conv_id;
      fresh["title"] = py::str("MIREL: ") + py::reinterpret_borrow<py::object>(sender_name);
      fresh["messages"] = py::list();
      conv = fresh;
    }
    if (!py::reinterpret_borrow<py::object>(conv).contains("messages")) conv[py::str("messages")] = py::list();
    py::dict message;
    message["role"] = "user";
    message["content"] = content;
    message["time"] = LocalStamp();
    conv[py::str("messages")].attr("append")(message);
    save(conv_id, conv);
  } catch (py::error_already_set& e) {
    // Archiving is best effort: the agent answers all the same.
    if (!IsOrdinaryError(e)) throw;
  }
}

PyTask AfterFriendCheck(py::object self, py::object data, bool group, py::object key) {
  co_await WrapTask(RefreshFriends(self), "_refresh_friends", "MIRELService._refresh_friends");
  if (!key.is_none()) self.attr("_deferred_msg_keys").attr("discard")(key);
  try {
    if (group) {
      GroupIntake(self, data, true);
    } else {
      PrivateIntake(self, data, true);
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error", std::string(group ? "on_group_msg error: " : "on_private_msg error: ") +
                                  ErrorText(self, e),
                     e);
  } catch (const std::exception& e) {
    // pybind11's own errors (a failed conversion) are C++ exceptions here.
    Log("error", std::string(group ? "on_group_msg error: " : "on_private_msg error: ") + e.what());
  }
  co_return py::none();
}

py::object HandlePrivate(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_handle_private_message", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  PrivateIntake(v[0], v[1], false);
  return py::none();
}

}  // namespace

bool FriendRefreshDue(py::handle self) {
  if (!Filled(self.attr("_core"))) return false;
  if (Filled(self.attr("_friends_stale"))) return true;
  const double age = Now() - self.attr("_friends_refreshed_at").cast<double>();
  return age >= Mod().attr("_FRIEND_REFRESH_SEC").cast<double>();
}

bool DeferredDuplicate(py::handle self, py::handle key) {
  return key && PySequence_Contains(self.attr("_deferred_msg_keys").ptr(), key.ptr()) == 1;
}

void DeferUntilFriendsKnown(py::handle self, py::handle data, bool group, py::handle key) {
  py::object obj = py::reinterpret_borrow<py::object>(self);
  py::object pending = key ? py::reinterpret_borrow<py::object>(key) : py::object(py::none());
  Schedule(self, WrapTask(AfterFriendCheck(obj, py::reinterpret_borrow<py::object>(data), group, pending),
                          "_after_friend_check", "MIRELService._after_friend_check"));
  // Recorded once the check is under way. One refresh per period, however
  // many unknown senders write meanwhile.
  if (!pending.is_none()) self.attr("_deferred_msg_keys").attr("add")(pending);
  self.attr("_friends_stale") = false;
  self.attr("_friends_refreshed_at") = Now();
}

void PrivateIntake(py::handle self_h, py::handle data_h, bool friends_checked) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::object data = py::reinterpret_borrow<py::object>(data_h);
  py::object nested = NestedObject(data);
  py::object from_id =
      FirstFilled({{data, "from"}, {data, "fromId"}, {nested, "from"}, {nested, "from_id"}, {nested, "fromId"}},
                  py::object());
  py::object content = FirstFilled({{data, "content"}, {nested, "content"}, {data, "text"}}, py::str(""));
  py::object msg_type =
      FirstFilled({{data, "msgType"}, {data, "msg_type"}, {nested, "msg_type"}, {nested, "msgType"}}, py::str("text"));
  py::object sender_name = FirstFilled({{nested, "sender_name"}, {nested, "senderName"}, {data, "senderName"}},
                                       Filled(from_id) ? from_id : py::object(py::str("unknown")));
  py::object chat_session =
      FirstFilled({{data, "chat_session_id"}, {nested, "chat_session_id"}, {nested, "chatSessionId"}}, py::str(""));

  if (py::str("system").equal(msg_type)) return;
  py::object own = self.attr("_identity").attr("get")("account_id");
  if (Filled(from_id) && from_id.equal(own)) return;
  if (!Filled(content)) return;

  py::object msg_id =
      FirstFilled({{nested, "id"}, {nested, "messageId"}, {data, "id"}, {data, "messageId"}}, py::object());
  py::object key;
  std::string duplicate_line;
  if (Filled(msg_id)) {
    key = msg_id;
    duplicate_line = "Skipping duplicate PM: msg_id=" + std::string(py::str(msg_id));
  } else {
    py::object ts = FirstFilled({{data, "timestamp"}, {nested, "timestamp"}}, py::int_(0));
    if (IsPositiveNumber(ts)) {
      key = py::str("pm_" + std::string(py::str(from_id)) + "_" + Head(content, 200) + "_" + TimeWindow(ts));
      duplicate_line = "Skipping duplicate PM (fingerprint): from=" + std::string(py::str(from_id));
    }
  }
  if (key && (Seen(self, key) || (!friends_checked && DeferredDuplicate(self, key)))) {
    Log("debug", duplicate_line);
    return;
  }
  // Checked before anything is recorded: a malformed message leaves no
  // trace, so a corrected redelivery is not taken for a duplicate.
  RequireText(from_id, "from_id");
  RequireText(content, "content");
  RequireText(sender_name, "sender_name");
  RequireText(chat_session, "chat_session_id");

  if (!Filled(FirstFilled({{data, "from"}, {data, "fromId"}}, py::str("")))) {
    // Without the network's sender field the sender named inside "data"
    // is unproven: archiving under it would put words into that account's
    // conversation, which is also its agent history.
    Log("info", "PM without a sender field (claims " + std::string(py::str(from_id)) +
                    ") dropped: not dispatched, not archived");
    if (key) Remember(self, key);
    return;
  }
  const bool may_dispatch = SenderMayDispatch(self, data);
  if (!may_dispatch && !friends_checked && FriendRefreshDue(self)) {
    DeferUntilFriendsKnown(self, data, false, key);
    return;
  }
  if (may_dispatch) {
    Log("info", "Inbound PM from " + std::string(py::str(from_id)) + ": " + Head(content, 80));
    py::object coro = self.attr("_dispatch_to_agent_loop_async")(from_id, content, sender_name,
                                                                   py::arg("is_group") = false,
                                                                   py::arg("chat_session_id") = chat_session);
    Schedule(self, coro);
  } else {
    Log("info", "PM from " + std::string(py::str(from_id)) +
                    " archived, not dispatched: the sender is neither the owner nor a friend");
  }
  if (key) Remember(self, key);
  ArchivePrivate(from_id, sender_name, content);
}

namespace {

// ---- cancellation ------------------------------------------------------------

// An active reply stream: [friend_id, stream_id, stop (threading.Event),
// wake (callable that wakes its reading loop)].
py::object HandleStreamCancel(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_handle_stream_cancel", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  py::object self = v[0];
  py::object data = v[1];
  py::object friend_id = FirstFilled({{data, "from"}, {data, "fromId"}}, py::str(""));
  py::object stream_id = FirstFilled({{data, "stream_id"}, {data, "streamId"}}, py::none());
  if (!Filled(stream_id)) {
    py::object nested = data.attr("get")("data");
    if (PyDict_Check(nested.ptr())) stream_id = FirstFilled({{nested, "stream_id"}, {nested, "streamId"}}, py::none());
  }
  py::list wakes;
  {
    LockHold hold(self.attr("_stream_cancelled_lock"));
    self.attr("_stream_cancelled")[friend_id] = true;
    for (py::handle record : self.attr("_active_streams")) {
      // Only the friend a stream goes to can stop it.
      if (!py::object(record[py::int_(0)]).equal(friend_id)) continue;
      if (Filled(stream_id) && !py::object(record[py::int_(1)]).equal(stream_id)) continue;
      record[py::int_(2)].attr("set")();
      wakes.append(record[py::int_(3)]);
    }
  }
  for (py::handle wake : wakes) {
    try {
      wake();
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;  // the stream's loop is gone: nothing to wake
    }
  }
  Log("info", "Stream cancel received from " + std::string(py::str(friend_id)));
  return py::none();
}

py::object IsStreamCancelled(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"is_stream_cancelled", {{"self"}, {"friend_id", ArgKind::kText}}}, args, kwargs);
  LockHold hold(v[0].attr("_stream_cancelled_lock"));
  return v[0].attr("_stream_cancelled").attr("get")(v[1], false);
}

// ---- dispatch --------------------------------------------------------------------

PyTask SendText(py::object self, bool is_group, py::object group_id, py::object from_id, py::object text) {
  py::object core = self.attr("_core");
  if (is_group && Filled(group_id)) {
    co_await core.attr("send_group_message")(group_id, text);
  } else {
    co_await core.attr("send_message")(from_id, text);
  }
  co_return py::none();
}

PyTask Dispatch(py::object self, py::object from_id, py::object content, py::object sender_name, bool is_group,
                py::object group_id, py::object group_name, bool is_mentioned, py::object chat_session) {
  py::object prompt;
  if (is_group) {
    py::object label = Filled(group_name) ? group_name : group_id;
    prompt = py::str("[MIREL Group: ") + py::str(label) + py::str(" | From: ") + sender_name + py::str("]: ") + content;
  } else {
    prompt = py::str("[MIREL Private message from ") + sender_name + py::str(" (account: ") + from_id +
             py::str(")]: ") + content;
  }
  bool failed = false;
  try {
    py::object chat = Chat();
    (void)chat.attr("run_agent_loop_stream");
    py::object config = chat.attr("_get_main_agent_llm_config")();
    if (!Filled(config) || !Filled(config.attr("get")("model"))) {
      Log("warning", "No LLM config available, cannot process MIREL message");
      co_await WrapTask(SendText(self, is_group, group_id, from_id, py::str("[Error] IDE has no LLM configured")),
                        "send", "send");
      co_return py::none();
    }
    py::object conv_id = py::str("mirel_pm_") + from_id;
    if (Filled(chat_session)) conv_id = conv_id + py::str("_") + chat_session;
    const std::string hex = py::str(Mod().attr("uuid").attr("uuid4")().attr("hex"));
    py::str msg_id("msg_" + std::to_string(NowMillis()) + "_" + hex.substr(0, 6));
    if (is_group) {
      bool load = false;
      try {
        py::object loaded = self.attr("_group_history_loaded");
        if (!loaded.contains(group_id)) {
          loaded.attr("add")(group_id);
          load = true;
        }
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
        Log("debug", "[MIREL] Group history lazy-load trigger failed: " + ErrorText(self, e));
      }
      if (load) {
        std::string trigger_failure;
        try {
          co_await self.attr("_lazy_load_group_history")(group_id, group_name);
        } catch (py::error_already_set& e) {
          if (!IsOrdinaryError(e)) throw;
          trigger_failure = ErrorText(self, e);
        }
        if (!trigger_failure.empty()) Log("debug", "[MIREL] Group history lazy-load trigger failed: " + trigger_failure);
      }
      co_await self.attr("_process_group_reply")(from_id, group_id, prompt, config, msg_id, py::bool_(is_mentioned));
    } else {
      co_await self.attr("_process_pm_stream")(from_id, prompt, config, msg_id, conv_id);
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
    // The peer learns that it failed, not why: exception texts can hold
    // paths, commands or configuration values.
    try {
      co_await WrapTask(SendText(self, is_group, group_id, from_id, py::str(kGenericErrorText)), "send", "send");
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
  }
  co_return py::none();
}

void RequireTextOrNone(py::handle value, const char* name) {
  if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return;
  throw py::type_error(std::string("Argument '") + name + "' has incorrect type (expected str or None, got " +
                       Py_TYPE(value.ptr())->tp_name + ")");
}

py::object DispatchMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_dispatch_to_agent_loop_async",
                                    {{"self"},
                                     {"from_id", ArgKind::kText},
                                     {"content", ArgKind::kText},
                                     {"sender_name", ArgKind::kText},
                                     {"is_group", ArgKind::kAny, py::bool_(false)},
                                     {"group_id", ArgKind::kAny, py::none()},
                                     {"group_name", ArgKind::kAny, py::none()},
                                     {"is_mentioned", ArgKind::kAny, py::bool_(false)},
                                     {"chat_session_id", ArgKind::kText, py::str("")}}},
                                   args, kwargs);
  RequireTextOrNone(v[5], "group_id");
  RequireTextOrNone(v[6], "group_name");
  return MethodCoroutine(Dispatch(v[0], v[1], v[2], v[3], Filled(v[4]), v[5], v[6], Filled(v[7]), v[8]),
                         "_dispatch_to_agent_loop_async");
}

PyTask ErrorReply(py::object self, py::object target, bool is_group, py::object group_id, py::object error_msg) {
  std::string failure;
  try {
    co_await WrapTask(SendText(self, is_group, group_id, target, py::str("[Error] ") + error_msg), "send", "send");
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", "Failed to send error reply: " + failure);
  co_return py::none();
}

py::object ErrorReplyMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_send_error_reply",
                                    {{"self"},
                                     {"target_id", ArgKind::kText},
                                     {"is_group"},
                                     {"group_id", ArgKind::kText},
                                     {"error_msg", ArgKind::kText}}},
                                   args, kwargs);
  return MethodCoroutine(ErrorReply(v[0], v[1], Filled(v[2]), v[3], v[4]), "_send_error_reply");
}

// ---- the private reply stream -----------------------------------------------------

PyTask SendChunk(py::object self, py::object friend_id, const char* type, py::object content, py::object stream_id) {
  co_await self.attr("_core").attr("send_stream_chunk")(friend_id, type, content, py::arg("stream_id") = stream_id);
  co_return py::none();
}

py::object Chunk(py::object self, py::object friend_id, const char* type, py::object content, py::object stream_id) {
  return WrapTask(SendChunk(std::move(self), std::move(friend_id), type, std::move(content), std::move(stream_id)),
                  "send_stream_chunk", "send_stream_chunk");
}

PyTask KeepAlive(py::object self, py::object friend_id, py::object stream_id) {
  py::object asyncio = py::module_::import("asyncio");
  long elapsed = 0;
  for (;;) {
    co_await asyncio.attr("sleep")(Mod().attr("_KEEPALIVE_SEC"));
    elapsed += 5;
    try {
      co_await Chunk(self, friend_id, "thinking", py::str("Thinking... " + std::to_string(elapsed) + "s"), stream_id);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;  // a lost keep-alive is not worth a line
    }
  }
}

// Removes the stream from the active list and, unless the reply ended
// normally, tells the worker to close the agent's iterator; runs however
// the stream coroutine ends (also when its task is cancelled).
struct StreamScope {
  py::object self, record, keepalive;
  bool ended_normally = false;
  ~StreamScope() {
    try {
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
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ending a MIREL reply stream");
    }
  }
};

// The chunks one agent event becomes (type, content); `text`, `buffer`
// are the run's gathered text and reasoning.
std::vector<std::pair<const char*, py::object>> ChunksFor(const std::string& type, py::handle event,
                                                          py::object& text, py::list& reasoning) {
  std::vector<std::pair<const char*, py::object>> out;
  py::object ev = py::reinterpret_borrow<py::object>(event);
  if (type == "text") {
    py::object content = ev.attr("get")("content", "");
    if (Filled(content)) {
      text = text + content;
      out.emplace_back("text", content);
    }
  } else if (type == "reasoning") {
    reasoning.append(ev.attr("get")("content", ""));
  } else if (type == "reasoning_end") {
    if (reasoning.size() > 0) {
      py::object joined = py::str("").attr("join")(reasoning);
      reasoning = py::list();
      out.emplace_back("reasoning", joined);
      out.emplace_back("reasoning_end", py::str(""));
    }
  } else if (type == "thinking") {
    out.emplace_back("thinking", ev.attr("get")("content", ""));
  } else if (type == "tool_start") {
    py::dict call;
    call["name"] = ev.attr("get")("tool", "");
    call["input"] = ev.attr("get")("args", py::dict());
    out.emplace_back("tool_call", call);
  } else if (type == "tool_result") {
    py::dict result;
    result["output"] = ev.attr("get")("result", "");
    result["success"] = py::bool_(Filled(ev.attr("get")("ok", true)));
    out.emplace_back("tool_result", result);
  } else if (type == "error") {
    out.emplace_back("text", py::str("\n\n[Error: ") + py::str(ev.attr("get")("content", "Unknown error")) +
                                 py::str("]"));
  }
  return out;
}

PyTask PmStream(py::object self, py::object friend_id, py::object prompt, py::object config, py::object msg_id,
                py::object conv_id) {
  py::object run = Chat().attr("run_agent_loop_stream");
  {
    LockHold hold(self.attr("_stream_cancelled_lock"));
    self.attr("_stream_cancelled")[friend_id] = false;
  }
  py::module_ asyncio = py::module_::import("asyncio");
  py::module_ functools = py::module_::import("functools");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object text = py::str("");
  py::list reasoning;
  long chunks_sent = 0;
  py::object stream_id = py::str("ide_pm_") + friend_id + py::str("_" + std::to_string(NowMillis()));

  std::string first_failure;
  try {
    co_await Chunk(self, friend_id, "thinking", py::str("Quillon processing..."), stream_id);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    first_failure = ErrorText(self, e);
  }
  if (!first_failure.empty()) Log("warning", "Failed to send initial thinking chunk: " + first_failure);

  py::object queue = asyncio.attr("Queue")();
  py::object sentinel = py::module_::import("builtins").attr("object")();
  py::object wake_mark = py::module_::import("builtins").attr("object")();
  py::object stop = py::module_::import("threading").attr("Event")();
  py::object deliver = functools.attr("partial")(loop.attr("call_soon_threadsafe"), queue.attr("put_nowait"));
  py::list record;
  record.append(friend_id);
  record.append(stream_id);
  record.append(stop);
  record.append(functools.attr("partial")(deliver, wake_mark));
  StreamScope scope{self, record, py::object()};
  {
    LockHold hold(self.attr("_stream_cancelled_lock"));
    self.attr("_active_streams").attr("append")(record);
  }
  scope.keepalive = loop.attr("create_task")(
      WrapTask(KeepAlive(self, friend_id, stream_id), "_keepalive_thinking",
               "MIRELService._process_pm_stream.<locals>._keepalive_thinking"));

  py::object run_conv = Filled(conv_id) ? conv_id : py::object(py::str("mirel_pm_") + friend_id);
  py::dict run_kwargs;
  run_kwargs["conv_id"] = run_conv;
  py::object make = functools.attr("partial")(run, prompt, config, **run_kwargs);
  py::object worker = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = Mod().attr("_agent_pump"),
                                          py::arg("args") = py::make_tuple(make, deliver, sentinel, stop),
                                          py::arg("daemon") = true);
  worker.attr("start")();

  py::object json_loads = py::module_::import("json").attr("loads");
  for (;;) {
    py::object item;
    bool wait_failed = false;
    try {
      item = co_await queue.attr("get")();
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      wait_failed = true;
    }
    if (wait_failed || item.is(sentinel)) break;
    if (PyExceptionInstance_Check(item.ptr())) {
      Log("warning", "LLM stream error: " + SafeText(self, py::str(item)));
      break;
    }
    if (Truthy(stop.attr("is_set")())) {
      Log("info", "Stream cancelled by user for " + std::string(py::str(friend_id)));
      break;
    }
    if (item.is(wake_mark) || !PyUnicode_Check(item.ptr())) continue;
    py::str line = item;
    if (!Truthy(line.attr("startswith")("data: "))) continue;
    py::object event;
    try {
      event = json_loads(line[py::slice(6, PY_SSIZE_T_MAX, 1)]);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      continue;
    }
    if (!PyDict_Check(event.ptr())) continue;
    py::object type_obj = event.attr("get")("type");
    const std::string type = PyUnicode_Check(type_obj.ptr()) ? std::string(py::str(type_obj)) : std::string();
    if (type == "done") break;
    std::string failure;
    try {
      for (auto& [chunk_type, content] : ChunksFor(type, event, text, reasoning)) {
        co_await Chunk(self, friend_id, chunk_type, content, stream_id);
        ++chunks_sent;
      }
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      failure = ErrorText(self, e);
    }
    if (!failure.empty()) {
      Log("warning", "Failed to send stream chunk (type=" + std::string(py::str(type_obj)) + "): " + failure);
    }
  }
  scope.ended_normally = !Truthy(stop.attr("is_set")());
  scope.keepalive.attr("cancel")();
  py::set waiting;
  waiting.add(scope.keepalive);
  co_await asyncio.attr("wait")(waiting);

  std::string end_failure;
  try {
    co_await self.attr("_core").attr("send_stream_end")(friend_id, msg_id, py::arg("stream_id") = stream_id);
    Log("info", "PM stream end: friend=" + std::string(py::str(friend_id)) + ", chunks=" +
                    std::to_string(chunks_sent) + ", text_len=" + std::to_string(py::len(text)));
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    end_failure = ErrorText(self, e);
  }
  if (!end_failure.empty()) {
    Log("error", "Failed to send stream_end: " + end_failure);
    if (py::len(text) > 0) {
      // Off the loop thread: other messages and the panel's operations
      // go on while the request waits for its answer.
      std::string fallback_failure;
      try {
        co_await loop.attr("run_in_executor")(py::none(), self.attr("_http_fallback_send"), friend_id, text,
                                              msg_id);
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
        fallback_failure = ErrorText(self, e);
      }
      if (!fallback_failure.empty()) Log("error", "HTTP fallback send failed: " + fallback_failure);
    }
  }
  co_return py::none();
}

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

// ---- the HTTP fallback -----------------------------------------------------------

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
    const std::string friend_id = py::str(v[1]);
    std::string body = bridge::FallbackMessageBody(friend_id, std::string(py::str(v[2])), std::string(py::str(v[3])));
    const std::string url = py::str(self.attr("_server_url"));
    Status sent;
    {
      py::gil_scoped_release unlocked;
      sent = bridge::PostFallbackMessage(net::DefaultHttpClient(), url, std::move(body));
    }
    if (sent.ok()) {
      Log("info", "HTTP fallback send OK: friend=" + friend_id + ", len=" + std::to_string(py::len(v[2])));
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

}  // namespace

std::vector<Method> InboundMethods() {
  return {
      {"_handle_private_message", &HandlePrivate},
      {"_handle_stream_cancel", &HandleStreamCancel},
      {"is_stream_cancelled", &IsStreamCancelled},
      {"_dispatch_to_agent_loop_async", &DispatchMethod},
      {"_send_error_reply", &ErrorReplyMethod},
      {"_process_pm_stream", &PmStreamMethod},
      {"_http_fallback_send", &HttpFallbackSend},
      {"_refresh_friends", &RefreshFriendsMethod},
      {"_remember_friends", &RememberFriends},
  };
}

}  // namespace quillon::bridge_bind
