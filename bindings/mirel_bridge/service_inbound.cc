// Inbound messages: the payload reader, the gate's decisions carried out
// (archive, reply, refreshing the friend list, telling a busy sender to
// wait), and the stream-cancel notices.
//
// Safety contract: each payload is read once into a core message, refused
// with a TypeError naming the field when a field has the wrong type, and
// from then on only the gate (core/bridge/inbound_gate) decides: only the
// bound owner and the network's friends of the agent, judged by the
// network's own sender field, reach the agent; anyone else is archived.
// A stranger's private messages are archived apart from the conversation
// the agent answers in. The service's attributes that callers read
// (_processed_msg_ids, _group_last_reply, _group_reply_counts) are written
// after each decision. No error escapes a message callback's task except
// cancellation.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/json_value.h"
#include "bindings/common/text.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"

namespace quillon::bridge_bind {

using bridge::Decision;
using bridge::InboundMessage;
using bridge::Verdict;

bool Filled(py::handle value) {
  if (!value) return false;
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string Utf8(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    try {
      return Utf8(py::str(value));
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      return "<unprintable>";
    }
  }
  return glue::Utf8ReplacingSurrogates(value);
}

py::str Str(std::string_view utf8) { return glue::StrFromUtf8(utf8); }

namespace {

// The system's clock, but the wall time as the module's `time` tells it (a
// host or test may replace that module); read with the GIL held.
class TimeModuleClock final : public SystemClock {
 public:
  double WallSeconds() const override { return Mod().attr("time").attr("time")().cast<double>(); }
};

}  // namespace

const Clock& ModuleClock() {
  static const TimeModuleClock clock;
  return clock;
}

std::string ArchiveStamp() { return bridge::LocalStamp(ModuleClock().WallSeconds()); }

bridge::InboundGate& GateOf(py::handle self) {
  py::object holder = py::getattr(self, "_inbound_gate", py::none());
  if (!PyCapsule_CheckExact(holder.ptr())) {
    holder = py::capsule(new bridge::InboundGate(ModuleClock()),
                         [](void* gate) { delete static_cast<bridge::InboundGate*>(gate); });
    self.attr("_inbound_gate") = holder;
  }
  return *py::reinterpret_borrow<py::capsule>(holder).get_pointer<bridge::InboundGate>();
}

bridge::SenderRole RoleOf(py::handle self, py::handle sender) {
  if (!PyUnicode_Check(sender.ptr()) || !Filled(sender)) return bridge::SenderRole::kOtherMember;
  py::object owner = self.attr("_owner_account_id");
  if (Filled(owner) && owner.equal(sender)) return bridge::SenderRole::kOwner;
  const int r = PySequence_Contains(self.attr("_friend_ids").ptr(), sender.ptr());
  if (r < 0) PyErr_Clear();
  return r == 1 ? bridge::SenderRole::kFriend : bridge::SenderRole::kOtherMember;
}

py::object Schedule(py::handle self, py::object coro) {
  py::object task;
  try {
    task = py::module_::import("asyncio").attr("get_running_loop")().attr("create_task")(coro);
  } catch (py::error_already_set&) {
    try {
      coro.attr("close")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing an unscheduled MIREL task");
    }
    throw;
  }
  py::object tasks = self.attr("_inbound_tasks");
  tasks.attr("add")(task);
  task.attr("add_done_callback")(tasks.attr("discard"));
  return task;
}

py::object Chat() { return py::module_::import("routes.chat"); }

py::object LoadConversation(py::handle chat, const std::string& conv_id, const std::string& title) {
  py::object conv = chat.attr("get_conversation")(Str(conv_id));
  if (!Filled(conv)) conv = glue::ToPython(bridge::NewConversation(conv_id, title));
  if (!conv.contains("messages")) conv[py::str("messages")] = py::list();
  return conv;
}

namespace {

[[noreturn]] void RaiseTypeError(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

std::string TypeProblem(const char* name, py::handle value) {
  return std::string("Argument '") + name + "' has incorrect type (expected str, got " +
         Py_TYPE(value.ptr())->tp_name + ")";
}

// ---- the payload reader ----------------------------------------------------------

struct Lookup {
  py::handle where;
  const char* key;
};

// The first filled value of the lookups, else `fallback`.
py::object FirstFilled(std::initializer_list<Lookup> lookups, py::object fallback) {
  for (const Lookup& l : lookups) {
    PyObject* raw = PyDict_GetItemString(l.where.ptr(), l.key);  // borrowed
    if (raw != nullptr && Filled(raw)) return py::reinterpret_borrow<py::object>(raw);
  }
  return fallback;
}

// A payload value as JSON; what JSON cannot hold keeps its type's name,
// truth value and text form (bridge::kForeignType).
JsonValue ToJson(py::handle v, int depth) {
  PyObject* p = v.ptr();
  if (p == Py_None) return nullptr;
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0 && !PyErr_Occurred()) return n;
    PyErr_Clear();
  } else if (PyFloat_Check(p) && std::isfinite(PyFloat_AS_DOUBLE(p))) {
    return PyFloat_AS_DOUBLE(p);
  } else if (PyUnicode_CheckExact(p)) {
    return Utf8(v);
  } else if (depth < 16 && (PyList_Check(p) || PyTuple_Check(p))) {
    JsonValue array = JsonValue::array();
    for (py::handle item : v) array.push_back(ToJson(item, depth + 1));
    return array;
  } else if (depth < 16 && PyDict_Check(p)) {
    JsonValue object = JsonValue::object();
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(v)) {
      if (PyUnicode_Check(key.ptr())) object[Utf8(key)] = ToJson(item, depth + 1);
    }
    return object;
  }
  JsonValue foreign = JsonValue::object();
  foreign[bridge::kForeignType] = Py_TYPE(p)->tp_name;
  foreign["truthy"] = Filled(v);
  foreign["text"] = Utf8(v);
  return foreign;
}

// The members of the payload (and of its "data") that the reader looks at.
JsonValue PayloadJson(py::handle data, bool nested) {
  JsonValue out = JsonValue::object();
  for (const std::string& key : bridge::PayloadKeys()) {
    PyObject* value = PyDict_GetItemString(data.ptr(), key.c_str());  // borrowed
    if (value == nullptr) continue;
    out[key] = key == "data" && !nested && PyDict_Check(value) ? PayloadJson(value, true)
                                                               : ToJson(value, 1);
  }
  return out;
}

InboundMessage ReadInbound(py::handle data, bool group) {
  Result<InboundMessage> m = bridge::ReadInbound(PayloadJson(data, false), group);
  if (!m.ok()) RaiseTypeError(m.status().message());
  return std::move(*m);
}

// ---- the gate's view of the service ------------------------------------------------

// The friend list as the service keeps it: the panel's friend operations
// and the start change it too.
class ServiceFriends final : public bridge::FriendList {
 public:
  explicit ServiceFriends(py::handle self) : self_(self) {}
  bool Contains(std::string_view account) const override {
    const int r = PySequence_Contains(self_.attr("_friend_ids").ptr(), Str(account).ptr());
    if (r < 0) PyErr_Clear();
    return r == 1;
  }
  bool Changed() const override { return Truthy(self_.attr("_friends_stale")); }
  void ClearChanged() override { self_.attr("_friends_stale") = false; }

 private:
  py::handle self_;
};

struct GateCall {
  explicit GateCall(py::handle self) : friends(self) {
    py::object own_id = self.attr("_identity").attr("get")("account_id");
    if (PyUnicode_Check(own_id.ptr())) own = Utf8(own_id);
    py::object owner_id = self.attr("_owner_account_id");
    if (PyUnicode_Check(owner_id.ptr())) owner = Utf8(owner_id);
    py::object name = self.attr("_identity").attr("get")("name", "Quillon");
    if (!PyUnicode_CheckExact(name.ptr())) name_problem = TypeProblem("name", name);
    agent_name = Utf8(name);
    py::handle m = Mod();
    settings.rate.cooldown_sec = m.attr("_GROUP_COOLDOWN_SEC").cast<double>();
    settings.rate.window_sec = m.attr("_GROUP_WINDOW_SEC").cast<double>();
    settings.rate.max_replies = m.attr("_GROUP_MAX_REPLIES").cast<std::size_t>();
    settings.rate.max_replies_mentioned =
        m.attr("_GROUP_MAX_REPLIES_MENTIONED").cast<std::size_t>();
    settings.friend_refresh_sec = m.attr("_FRIEND_REFRESH_SEC").cast<double>();
    settings.reply_queue = m.attr("_REPLY_QUEUE_MAX").cast<std::size_t>();
  }
  bridge::GateContext ctx() { return {own, owner, agent_name, friends, settings}; }

  ServiceFriends friends;
  std::string own, owner, agent_name, name_problem;
  bridge::GateSettings settings;
};

// ---- carrying out a decision ---------------------------------------------------------

void Apply(py::handle self, const InboundMessage& m, const Decision& d);

void ArchivePrivate(const InboundMessage& m, bool trusted) {
  try {
    py::object chat = Chat();
    const std::string id = bridge::PrivateArchiveId(m.sender, trusted);
    py::object conv =
        LoadConversation(chat, id, bridge::PrivateArchiveTitle(m.sender_name, trusted));
    conv[py::str("messages")].attr("append")(
        glue::ToPython(bridge::PrivateArchiveRecord(m.content, ArchiveStamp())));
    chat.attr("save_conversation")(Str(id), conv);
  } catch (py::error_already_set& e) {
    // Archiving is best effort: the agent answers all the same.
    if (!IsOrdinaryError(e)) throw;
  }
}

void ArchiveGroup(py::handle self, const InboundMessage& m, bridge::SenderRole role) {
  std::string failure;
  try {
    py::object chat = Chat();
    const std::string id = "mirel_grp_" + m.group_id;
    const std::string label = bridge::GroupLabel(m.group_id, m.group_name);
    py::object messages = LoadConversation(chat, id, "MIREL Group: " + label)[py::str("messages")];
    messages.attr("append")(glue::ToPython(bridge::GroupArchiveRecord(
        {label, m.group_id, m.sender, m.sender_name, m.content, role}, ArchiveStamp())));
    chat.attr("save_conversation")(Str(id), messages);
    Log("debug", "[MIREL] Saved non-@ group msg to conv " + id + " (from=" + m.sender + ")");
    return;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("debug", "[MIREL] Failed to save non-@ group msg: " + failure);
}

const char* CallbackPrefix(const InboundMessage& m) {
  return m.group ? "on_group_msg error: " : "on_private_msg error: ";
}

// The conversation's reply ended: the next waiting message takes the slot.
void NextReply(py::handle self, const std::string& conversation) {
  std::optional<bridge::HeldDecision> next = GateOf(self).ReplyEnded(conversation);
  if (!next) return;
  try {
    Apply(self, next->message, next->decision);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error", CallbackPrefix(next->message) + ErrorText(self, e), e);
  }
}

void StartReply(py::handle self, const InboundMessage& m, const Decision& d) {
  py::object dispatch = self.attr("_dispatch_to_agent_loop_async");
  py::object task;
  try {
    py::object coro =
        m.group ? dispatch(Str(m.sender), Str(m.content), Str(m.sender_name),
                           py::arg("is_group") = true, py::arg("group_id") = Str(m.group_id),
                           py::arg("group_name") = Str(m.group_name),
                           py::arg("is_mentioned") = d.mentioned)
                : dispatch(Str(m.sender), Str(m.content), Str(m.sender_name),
                           py::arg("is_group") = false,
                           py::arg("chat_session_id") = Str(m.chat_session));
    task = Schedule(self, coro);
  } catch (...) {
    // Never started: the slot goes back, and the messages waiting behind
    // it cannot start either.
    while (GateOf(self).ReplyEnded(d.conversation)) {
    }
    throw;
  }
  py::object service = py::reinterpret_borrow<py::object>(self);
  task.attr("add_done_callback")(
      py::cpp_function([service, conversation = d.conversation](py::handle) {
        try {
          NextReply(service, conversation);
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("starting the next MIREL reply");
        }
      }));
}

// The key as the interpreter held it in the payload.
py::object KeyObject(const std::string& key) {
  py::str rest = Str(std::string_view(key).substr(1));
  if (key[0] == 'i') return py::module_::import("builtins").attr("int")(rest);
  if (key[0] == 'f') return py::module_::import("builtins").attr("float")(rest);
  return rest;
}

void WriteThrough(py::handle self, const InboundMessage& m, const Decision& d) {
  if (!d.recorded_key.empty()) {
    LockHold hold(self.attr("_processed_msg_ids_lock"));
    if (d.pruned) {
      py::set kept;
      for (const std::string& key : GateOf(self).seen()) kept.add(KeyObject(key));
      self.attr("_processed_msg_ids") = kept;
    } else {
      self.attr("_processed_msg_ids").attr("add")(KeyObject(d.recorded_key));
    }
  }
  if (!d.group_window.empty()) {
    LockHold hold(self.attr("_group_rate_lock"));
    py::list window;
    for (double t : d.group_window) window.append(t);
    self.attr("_group_reply_counts")[Str(m.group_id)] = window;
    self.attr("_group_last_reply")[Str(m.group_id)] = d.now;
  }
}

// ---- the friend list -------------------------------------------------------------------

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

bool IsFriendList(py::handle result) {
  return PyList_Check(result.ptr()) || PyTuple_Check(result.ptr());
}

py::object RememberFriends(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_remember_friends", {{"self"}, {"friends"}}}, args, kwargs);
  if (!IsFriendList(v[1])) return py::none();
  v[0].attr("_friend_ids") = FriendIdsFrom(v[1]);
  v[0].attr("_friends_stale") = false;
  GateOf(v[0]).FriendsKnown();
  return py::none();
}

PyTask RefreshFriends(py::object self) {
  py::object core = self.attr("_core");
  if (!Filled(core)) co_return py::bool_(false);
  std::string failure;
  try {
    py::object listing = core.attr("list_friends")();
    py::object result = co_await listing;
    if (IsFriendList(result)) {
      self.attr("_friend_ids") = FriendIdsFrom(result);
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

// The messages held for the refresh, decided now.
void DecideHeld(py::handle self, bool refreshed) {
  GateCall call(self);
  for (bridge::HeldDecision& h : GateOf(self).FriendsRefreshed(refreshed, call.ctx())) {
    try {
      Apply(self, h.message, h.decision);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      LogWithTraceback("error", CallbackPrefix(h.message) + ErrorText(self, e), e);
    }
  }
}

PyTask RefreshThenDecide(py::object self) {
  bool refreshed = false;
  try {
    py::object asking =
        WrapTask(RefreshFriends(self), "_refresh_friends", "MIRELService._refresh_friends");
    py::object answer = co_await asking;
    refreshed = Truthy(answer);
  } catch (py::error_already_set&) {
    DecideHeld(self, false);  // cancelled: the held messages are not left waiting
    throw;
  }
  DecideHeld(self, refreshed);
  co_return py::none();
}

void Apply(py::handle self, const InboundMessage& m, const Decision& d) {
  static const char* const kLevels[] = {nullptr, "debug", "info", "warning"};
  if (const char* level = kLevels[static_cast<int>(d.level)]) Log(level, d.line);
  WriteThrough(self, m, d);
  switch (d.verdict) {
    case Verdict::kMalformed:
      RaiseTypeError(d.line);
    case Verdict::kArchive:
      if (m.group) {
        ArchiveGroup(self, m, d.role);
      } else {
        ArchivePrivate(m, false);
      }
      break;
    case Verdict::kDispatch:
      StartReply(self, m, d);
      if (!m.group) ArchivePrivate(m, true);
      break;
    case Verdict::kQueue:
      if (!m.group) ArchivePrivate(m, true);
      break;
    case Verdict::kBusy:
      if (!d.notify) break;
      Schedule(self, Notice(self, m.group, Str(m.group_id), Str(m.sender), Str(bridge::kBusyText),
                            "Failed to tell a busy sender to wait: "));
      break;
    case Verdict::kRefreshFriends:
      if (!Filled(self.attr("_core"))) {
        DecideHeld(self, false);  // no client to ask
        break;
      }
      try {
        Schedule(self, WrapTask(RefreshThenDecide(py::reinterpret_borrow<py::object>(self)),
                                "_refresh_friends", "MIRELService._refresh_friends"));
      } catch (py::error_already_set&) {
        DecideHeld(self, false);
        throw;
      }
      break;
    default:
      break;
  }
}

void Intake(py::handle self, py::handle data, bool group) {
  InboundMessage m = ReadInbound(data, group);
  GateCall call(self);
  if (group && !call.name_problem.empty()) RaiseTypeError(call.name_problem);
  Apply(self, m, GateOf(self).Decide(m, call.ctx()));
}

py::object HandlePrivate(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_handle_private_message", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  Intake(v[0], v[1], false);
  return py::none();
}

py::object HandleGroup(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_handle_group_message", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  Intake(v[0], v[1], true);
  return py::none();
}

// ---- cancellation ------------------------------------------------------------

// An active reply stream: [friend_id, stream_id, stop (threading.Event),
// wake (callable that wakes its reading loop)].
py::object HandleStreamCancel(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_handle_stream_cancel", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  py::object self = v[0];
  py::object data = v[1];
  py::object friend_id = FirstFilled({{data, "from"}, {data, "fromId"}}, py::str(""));
  py::object stream_id = FirstFilled({{data, "stream_id"}, {data, "streamId"}}, py::none());
  if (!Filled(stream_id)) {
    py::object nested = data.attr("get")("data");
    if (PyDict_Check(nested.ptr()))
      stream_id = FirstFilled({{nested, "stream_id"}, {nested, "streamId"}}, py::none());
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
  Log("info", "Stream cancel received from " + Utf8(friend_id));
  return py::none();
}

py::object IsStreamCancelled(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"is_stream_cancelled", {{"self"}, {"friend_id", ArgKind::kText}}}, args, kwargs);
  LockHold hold(v[0].attr("_stream_cancelled_lock"));
  return v[0].attr("_stream_cancelled").attr("get")(v[1], false);
}

}  // namespace

std::vector<Method> InboundMethods() {
  return {
      {"_handle_private_message", &HandlePrivate},
      {"_handle_group_message", &HandleGroup},
      {"_dispatch_to_agent_loop_async", &DispatchMethod},
      {"_dispatch_to_agent_loop", &DispatchNowMethod},
      {"_process_pm_stream", &PmStreamMethod},
      {"_lazy_load_group_history", &LoadHistoryMethod},
      {"_process_group_reply", &GroupReplyMethod},
      {"_send_error_reply", &ErrorReplyMethod},
      {"_http_fallback_send", &HttpFallbackSend},
      {"_handle_stream_cancel", &HandleStreamCancel},
      {"is_stream_cancelled", &IsStreamCancelled},
      {"_refresh_friends", &RefreshFriendsMethod},
      {"_remember_friends", &RememberFriends},
  };
}

std::vector<Method> GroupMethods() { return {}; }

}  // namespace quillon::bridge_bind
