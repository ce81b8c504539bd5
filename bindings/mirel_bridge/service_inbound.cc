// Inbound messages: the payload reader, the gate's decisions carried out
// (archive, reply, asking for the friend list, telling a busy sender to
// wait), the stop of everything accepted, and the stream-cancel notices.
//
// Safety contract: each payload is read once into a core message, refused
// with a TypeError naming the field when a field has the wrong type, and
// from then on only the gate (core/bridge/inbound_gate) decides: only the
// bound owner and the network's friends of the agent, judged by the
// network's own sender field, reach the agent; anyone else is archived.
// A stranger's private messages are archived apart from the conversation
// the agent answers in. The service's attributes that callers read
// (_processed_msg_ids, _group_last_reply, _group_reply_counts) are written
// after each decision. A message id is read once, into the form kept and
// used later (one that cannot be kept so is refused before anything is
// taken), and a reply slot, once taken, is given back by any failure
// before its reply is under way. No error escapes a message callback's
// task except cancellation.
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

// The system's clock, but read through the module's `time` (a host or test
// may replace that module): the wall time as its time(), the steady time as
// its monotonic() (the system's steady clock when it has none). Read with
// the GIL held.
class TimeModuleClock final : public SystemClock {
 public:
  double WallSeconds() const override { return Mod().attr("time").attr("time")().cast<double>(); }
  SteadyTime SteadyNow() const override {
    py::object monotonic = py::getattr(Mod().attr("time"), "monotonic", py::none());
    if (monotonic.is_none()) return SystemClock::SteadyNow();
    return SteadyTime(
        std::chrono::duration_cast<SteadyTime::duration>(Seconds(monotonic().cast<double>())));
  }
};

}  // namespace

const Clock& ModuleClock() {
  static const TimeModuleClock clock;
  return clock;
}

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
  try {
    py::object tasks = self.attr("_inbound_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
  } catch (py::error_already_set&) {
    // Not kept: it must not run unaccounted for (a reply past its slot).
    glue::RunQuietly("cancelling an unkept MIREL task", [&] { task.attr("cancel")(); });
    throw;
  }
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
      if (!PyUnicode_Check(key.ptr())) continue;
      std::string name = Utf8(key);
      // The member that marks a value JSON cannot hold is the reader's
      // own: a dict the network sent never passes for such a value (a
      // dict id spelling "int" is a dict, not a number).
      if (name == bridge::kForeignType) continue;
      object[std::move(name)] = ToJson(item, depth + 1);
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

InboundMessage ReadInbound(py::handle data, bool group, std::string_view agent_name) {
  Result<InboundMessage> m = bridge::ReadInbound(PayloadJson(data, false), group, agent_name);
  if (!m.ok()) RaiseTypeError(m.status().message());
  return std::move(*m);
}

// ---- carrying out a decision ---------------------------------------------------------

const char* CallbackPrefix(const InboundMessage& m) {
  return m.group ? "on_group_msg error: " : "on_private_msg error: ";
}

// Frees the slot without starting anything, and so every message that
// would start behind it (each given back in turn): only when who may be
// answered cannot be read at all. Never fails.
void DropSlots(py::handle self, std::uint64_t slot) {
  const bridge::GateSettings settings;  // (the limits as their defaults)
  std::vector<std::uint64_t> slots{slot};
  while (!slots.empty()) {
    const std::uint64_t next = slots.back();
    slots.pop_back();
    for (bridge::HeldDecision& h : GateOf(self).ReplyEnded(next, settings))
      slots.push_back(h.decision.slot);
  }
}

// The waiting messages that may run now start; one that fails costs only
// itself (logged as its callback's error, its slot given back), never the
// others.
void StartWaiting(py::handle self, std::vector<bridge::HeldDecision>& starting) {
  for (std::size_t i = 0; i < starting.size(); ++i) {
    try {
      Apply(self, starting[i].message, starting[i].decision);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) {
        for (std::size_t j = i + 1; j < starting.size(); ++j)
          DropSlots(self, starting[j].decision.slot);
        throw;
      }
      LogWithTraceback("error", CallbackPrefix(starting[i].message) + ErrorText(self, e), e);
    }
  }
}

// The slot is free again: the waiting messages that may run now start
// (`rethrow`: a failure to read who may be answered is raised after the
// slot, and those behind it, are given back).
void FreeSlot(py::handle self, std::uint64_t slot, bool rethrow) {
  std::vector<bridge::HeldDecision> starting;
  try {
    GateCall call(self);
    starting = GateOf(self).ReplyEnded(slot, call.ctx());
  } catch (...) {
    // Who may be answered cannot be read now: the slot is given back all
    // the same (with the messages that would start behind it).
    DropSlots(self, slot);
    if (rethrow) throw;
    return;
  }
  StartWaiting(self, starting);
}

// A reply ended: the waiting messages that may run now start.
void NextReplies(py::handle self, std::uint64_t slot) { FreeSlot(self, slot, true); }

// A reply that could not start gives its slot back: the messages that
// wait behind it start as they would after its reply.
void GiveBack(py::handle self, std::uint64_t slot) { FreeSlot(self, slot, false); }

// A private reply starts once its message (and any earlier one of its
// sender) is stored: the agent reads the conversation as its history.
PyTask AfterArchived(py::object stored, py::object reply) {
  try {
    py::object waiting = py::module_::import("asyncio").attr("shield")(stored);
    co_await waiting;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) {
      reply.attr("close")();
      throw;
    }
  }
  co_await reply;
  co_return py::none();
}

// Starts the reply; answers whether the message's archive was handed on
// (a private message's, so that its reply can wait for it). Once it
// answers, the reply's task gives the slot back when it ends; a failure
// before that gives it back here (the caller's Apply does for the steps
// before this one).
bool StartReply(py::handle self, const InboundMessage& m, const Decision& d) {
  py::object task;
  bool archived = false;
  try {
    py::object dispatch = self.attr("_dispatch_to_agent_loop_async");
    py::object coro =
        m.group ? dispatch(Str(m.sender), Str(m.content), Str(m.sender_name),
                           py::arg("is_group") = true, py::arg("group_id") = Str(m.group_id),
                           py::arg("group_name") = Str(m.group_name),
                           py::arg("is_mentioned") = d.mentioned)
                : dispatch(Str(m.sender), Str(m.content), Str(m.sender_name),
                           py::arg("is_group") = false,
                           py::arg("chat_session_id") = Str(m.chat_session));
    if (!m.group) {
      py::object stored = py::none();
      if (d.archive && d.archive->kind == bridge::ArchiveKind::kTrusted) {
        stored = Archive(self, *d.archive);
        archived = true;
      } else {
        stored = TrustedArchivePending(self, bridge::PrivateArchiveId(m.sender, true));
      }
      if (!stored.is_none()) {
        coro = WrapTask(AfterArchived(stored, coro), "_dispatch_to_agent_loop_async",
                        "MIRELService._dispatch_to_agent_loop_async");
      }
    }
    task = Schedule(self, coro);
    py::object service = py::reinterpret_borrow<py::object>(self);
    task.attr("add_done_callback")(py::cpp_function([service, slot = d.slot](py::handle) {
      try {
        NextReplies(service, slot);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("starting the next MIREL reply");
      }
    }));
  } catch (...) {
    // (A task scheduled but not watched runs no reply without its slot.)
    if (task)
      glue::RunQuietly("cancelling an unwatched MIREL reply", [&] { task.attr("cancel")(); });
    GiveBack(self, d.slot);
    throw;
  }
  return archived;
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

}  // namespace

void Apply(py::handle self, const InboundMessage& m, const Decision& d) {
  static const char* const kLevels[] = {nullptr, "debug", "info", "warning"};
  // A dispatch took a reply slot: a failure of any step before the reply
  // is under way gives it back, so no sender, group or the cap of all
  // replies waits for a reply that never runs.
  try {
    if (const char* level = kLevels[static_cast<int>(d.level)]) Log(level, d.line);
    for (const std::string& line : d.dropped) Log("warning", line);
    WriteThrough(self, m, d);
  } catch (...) {
    if (d.verdict == Verdict::kDispatch) GiveBack(self, d.slot);
    throw;
  }
  bool archived = false;
  switch (d.verdict) {
    case Verdict::kMalformed:
      RaiseTypeError(d.line);
    case Verdict::kDispatch:
      archived = StartReply(self, m, d);  // (gives the slot back itself on failure)
      break;
    case Verdict::kBusy:
      if (!d.notify) break;
      Schedule(self, Notice(self, m.group, Str(m.group_id), Str(m.sender), Str(bridge::kBusyText),
                            "Failed to tell a busy sender to wait: "));
      break;
    case Verdict::kRefreshFriends:
      AskFriends(self);
      break;
    case Verdict::kTell:
      Schedule(self, Notice(self, false, py::none(), Str(m.sender), Str(d.notice),
                            "Failed to tell a sender its messages were not kept: "));
      break;
    default:
      break;
  }
  // The gate says what to keep of the message, and says it once: a
  // message that waited for its turn is not stored again when it starts.
  if (d.archive && !archived) Archive(self, *d.archive);
}

GateCall::GateCall(py::handle self) : friends(self) {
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
  settings.rate.max_replies_mentioned = m.attr("_GROUP_MAX_REPLIES_MENTIONED").cast<std::size_t>();
  settings.friend_refresh_sec = m.attr("_FRIEND_REFRESH_SEC").cast<double>();
  settings.refresh_retry.first_retry_sec = TimerSeconds(kReconnectFirst);
  settings.refresh_retry.max_retry_sec = TimerSeconds(kReconnectMax);
  settings.reply_queue = m.attr("_REPLY_QUEUE_MAX").cast<std::size_t>();
  settings.running_per_sender = m.attr("_REPLY_RUNNING_PER_SENDER").cast<std::size_t>();
  settings.running_max = m.attr("_REPLY_RUNNING_MAX").cast<std::size_t>();
  settings.waiting_max = m.attr("_REPLY_WAITING_MAX").cast<std::size_t>();
}

bool GateCall::Friends::Contains(std::string_view account) const {
  const int r = PySequence_Contains(self_.attr("_friend_ids").ptr(), Str(account).ptr());
  if (r < 0) PyErr_Clear();
  return r == 1;
}

bool GateCall::Friends::Changed() const { return Truthy(self_.attr("_friends_stale")); }

void GateCall::Friends::ClearChanged() { self_.attr("_friends_stale") = false; }

PyTask StopReplies(py::object self) {
  const bridge::StopOutcome dropped = GateOf(self).Stop();
  CancelFriendRetry(self);
  // Every reply task, the notices and the friend-list refresh; the
  // archive's write of messages already decided goes on.
  py::set cancelled;
  py::object archive_task = py::getattr(self, "_archive_task", py::none());
  py::object trusted_task = py::getattr(self, "_trusted_archive_task", py::none());
  for (py::handle task : py::list(self.attr("_inbound_tasks"))) {
    if (task.is(archive_task) || task.is(trusted_task)) continue;
    task.attr("cancel")();
    cancelled.add(task);
  }
  if (!cancelled.empty()) {
    py::object ending = py::module_::import("asyncio").attr("wait")(
        cancelled, py::arg("timeout") = TimerSeconds(kStopWait));
    co_await ending;
  }
  if (dropped.running + dropped.waiting + dropped.held > 0) {
    Log("info", "MIREL replies stopped: " + std::to_string(dropped.running) +
                    " running cancelled, " + std::to_string(dropped.waiting) + " waiting and " +
                    std::to_string(dropped.held) + " held dropped");
  }
  co_return py::none();
}

namespace {

void Intake(py::handle self, py::handle data, bool group) {
  GateCall call(self);
  InboundMessage m = ReadInbound(data, group, call.agent_name);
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
      {"_remember_friends", &RememberFriendsMethod},
  };
}

}  // namespace quillon::bridge_bind
