// Inbound group messages: intake, the reply rules (mention, owner, the
// sender rule, cooldown and reply cap), the archive of messages that are
// not answered, the one-time history load per group, and the group reply.
//
// Safety contract: only the bound owner and accepted friends can make the
// agent answer in a group, and a mention is the agent's whole name (or
// "all"), never a prefix of it. The group reply runs the agent loop on a
// daemon worker thread (the module's Python pump), so the bridge's event
// loop keeps serving other messages, private streams and the panel while
// the agent works; stopping early closes the agent's iterator. Rate state
// is read and changed only under its lock, and a reply slot is taken only
// once the message has been handed to the dispatch. Time comes from the
// module's `time.time` at each use.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/inbound_rules.h"

namespace quillon::bridge_bind {
namespace {


py::object Chat() { return py::module_::import("routes.chat"); }

// Raised as the interpreter's TypeError, so the guarded blocks here (which
// catch Python errors) see it.
[[noreturn]] void RaiseTypeError(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  throw py::error_already_set();
}

// The group label: the name when filled, else the first 8 characters of
// the id.
py::object GroupLabel(py::handle group_id, py::handle group_name) {
  if (Filled(group_name)) return py::reinterpret_borrow<py::object>(group_name);
  return py::reinterpret_borrow<py::object>(group_id)[py::slice(0, 8, 1)];
}

std::vector<std::string> MentionEntries(py::handle mentions) {
  std::vector<std::string> out;
  if (PyUnicode_Check(mentions.ptr())) {
    // A text of names: split on blanks and commas.
    std::string all = py::str(mentions);
    std::string cur;
    for (char c : all + " ") {
      if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  if (!PyList_Check(mentions.ptr()) && !PyTuple_Check(mentions.ptr())) return out;
  for (py::handle entry : mentions) {
    if (PyUnicode_Check(entry.ptr())) out.push_back(py::str(entry));
  }
  return out;
}

void ArchiveGroup(py::handle self, py::handle group_id, py::handle group_name, py::handle from_id,
                  py::handle sender_name, py::handle content) {
  std::string failure;
  try {
    py::object chat = Chat();
    py::object get = chat.attr("get_conversation");
    py::object save = chat.attr("save_conversation");
    py::object label = GroupLabel(group_id, group_name);
    py::object conv_id = py::str("mirel_grp_") + py::reinterpret_borrow<py::object>(group_id);
    py::object conv = get(conv_id);
    if (!Filled(conv)) {
      py::dict fresh;
      fresh["id"] = conv_id;
      fresh["title"] = py::str("MIREL Group: ") + label;
      fresh["messages"] = py::list();
      conv = fresh;
    }
    if (!conv.contains("messages")) conv[py::str("messages")] = py::list();
    py::dict metadata;
    metadata["source"] = "mirel_group";
    metadata["from_id"] = from_id;
    metadata["group_id"] = group_id;
    metadata["mentioned"] = false;
    metadata["sender_name"] = sender_name;
    py::dict message;
    message["role"] = "user";
    message["content"] = py::str("[Group: ") + py::str(label) + py::str(" | From: ") + py::str(sender_name) +
                         py::str("]: ") + py::reinterpret_borrow<py::object>(content);
    message["time"] = LocalStamp();
    message["metadata"] = metadata;
    py::object messages = conv[py::str("messages")];
    messages.attr("append")(message);
    save(conv_id, messages);
    Log("debug", "[MIREL] Saved non-@ group msg to conv " + std::string(py::str(conv_id)) + " (from=" +
                     std::string(py::str(from_id)) + ")");
    return;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("debug", "[MIREL] Failed to save non-@ group msg: " + failure);
}

std::string Seconds(double value) {
  // Rounded to whole seconds as Python's round() does (half to even).
  return std::to_string(static_cast<long long>(std::nearbyint(value)));
}

}  // namespace

void GroupIntake(py::handle self_h, py::handle data_h, bool friends_checked) {
  py::object self = py::reinterpret_borrow<py::object>(self_h);
  py::object data = py::reinterpret_borrow<py::object>(data_h);
  py::object nested = NestedObject(data);
  py::object from_id =
      FirstFilled({{data, "from"}, {data, "fromId"}, {nested, "from"}, {nested, "from_id"}, {nested, "fromId"}},
                  py::object());
  py::object group_id =
      FirstFilled({{data, "groupId"}, {data, "group_id"}, {nested, "group_id"}, {nested, "groupId"}}, py::object());
  py::object content = FirstFilled({{data, "content"}, {nested, "content"}, {data, "text"}}, py::str(""));
  py::object msg_type =
      FirstFilled({{data, "msgType"}, {data, "msg_type"}, {nested, "msg_type"}, {nested, "msgType"}}, py::str("text"));
  py::object sender_name = FirstFilled({{nested, "sender_name"}, {nested, "senderName"}, {data, "senderName"}},
                                       Filled(from_id) ? from_id : py::object(py::str("unknown")));
  py::object group_name = FirstFilled({{nested, "group_name"}, {nested, "groupName"}, {data, "groupName"}},
                                      Filled(group_id) ? group_id : py::object(py::str("")));
  py::object msg_id =
      FirstFilled({{nested, "id"}, {nested, "messageId"}, {data, "id"}, {data, "messageId"}}, py::object());
  py::object ts = FirstFilled({{data, "timestamp"}, {nested, "timestamp"}}, py::int_(0));
  py::object mentions = FirstFilled({{data, "mentions"}, {nested, "mentions"}}, py::list());

  if (py::str("system").equal(msg_type)) {
    Log("debug", "Skipping system msg in group " + std::string(py::str(group_id)));
    return;
  }
  py::object own = self.attr("_identity").attr("get")("account_id");
  if (Filled(from_id) && from_id.equal(own)) return;
  if (!Filled(content)) return;

  py::object key;
  std::string duplicate_line;
  if (Filled(msg_id)) {
    key = msg_id;
    duplicate_line = "Skipping duplicate group msg: msg_id=" + std::string(py::str(msg_id));
  } else if (IsPositiveNumber(ts)) {
    key = py::str("grp_" + std::string(py::str(group_id)) + "_" + std::string(py::str(from_id)) + "_" +
                  Head(content, 200) + "_" + TimeWindow(ts));
    duplicate_line = "Skipping duplicate group msg (fingerprint): from=" + std::string(py::str(from_id));
  }
  if (key && (Seen(self, key) || (!friends_checked && DeferredDuplicate(self, key)))) {
    Log("debug", duplicate_line);
    return;
  }
  RequireText(from_id, "from_id");
  RequireText(group_id, "group_id");
  RequireText(content, "content");
  RequireText(sender_name, "sender_name");
  RequireText(group_name, "group_name");

  py::object name_obj = self.attr("_identity").attr("get")("name", "Quillon");
  RequireText(name_obj, "name");
  const std::string agent_name = py::str(name_obj);
  const bool mentioned = bridge::MentionsAgent(agent_name, MentionEntries(mentions), std::string(py::str(content)));
  // Owner and friend are judged by the network's own sender field only.
  py::object top_sender = FirstFilled({{data, "from"}, {data, "fromId"}}, py::str(""));
  const bool owner = IsOwner(self, top_sender);
  const bool trusted = owner || IsFriend(self, top_sender);
  const std::string gid = py::str(group_id);
  const std::string fid = py::str(from_id);

  if (!mentioned && !owner) {
    Log("info", "Group " + gid + ": not @mentioned and not owner, skipping (from=" + fid + ")");
    ArchiveGroup(self, group_id, group_name, from_id, sender_name, content);
    if (key) Remember(self, key);
    return;
  }
  if (!trusted && !friends_checked && FriendRefreshDue(self)) {
    DeferUntilFriendsKnown(self, data, true, key);
    return;
  }
  if (!trusted) {
    Log("info", "Group " + gid + ": @mention from " + fid + ", who is neither the owner nor a friend, not answering");
    ArchiveGroup(self, group_id, group_name, from_id, sender_name, content);
    if (key) Remember(self, key);
    return;
  }

  py::handle m = Mod();
  const double now = m.attr("time").attr("time")().cast<double>();
  bridge::GroupRateLimits limits;
  limits.cooldown_sec = m.attr("_GROUP_COOLDOWN_SEC").cast<double>();
  limits.window_sec = m.attr("_GROUP_WINDOW_SEC").cast<double>();
  limits.max_replies = m.attr("_GROUP_MAX_REPLIES").cast<size_t>();
  limits.max_replies_mentioned = m.attr("_GROUP_MAX_REPLIES_MENTIONED").cast<size_t>();
  bridge::GroupRateDecision decision;
  {
    LockHold hold(self.attr("_group_rate_lock"));
    std::optional<double> last;
    py::object last_obj = self.attr("_group_last_reply").attr("get")(group_id);
    if (!last_obj.is_none()) last = last_obj.cast<double>();
    std::vector<double> times;
    py::object stored = self.attr("_group_reply_counts").attr("get")(group_id, py::list());
    for (py::handle t : stored) times.push_back(t.cast<double>());
    decision = bridge::DecideGroupRate(now, last, times, mentioned, limits);
  }
  if (decision.verdict == bridge::GroupRateVerdict::kCooldown) {
    Log("info", "Group " + gid + ": cooldown skip (last reply " + Seconds(decision.since_last) + "s ago, need " +
                    std::string(py::str(m.attr("_GROUP_COOLDOWN_SEC"))) + "s)");
    return;
  }
  if (decision.verdict == bridge::GroupRateVerdict::kCapped) {
    Log("warning", "Group " + gid + ": rate limit exceeded (" + std::to_string(decision.window.size()) + "/" +
                       std::to_string(decision.cap) + " in " + std::string(py::str(m.attr("_GROUP_WINDOW_SEC"))) +
                       "s), skipping");
    return;
  }
  Log("info", "Inbound group msg in " + gid + " from " + fid + " (reply=" + (owner && !mentioned ? "owner" : "@mention") +
                  "): " + Head(content, 80));
  py::object coro = self.attr("_dispatch_to_agent_loop_async")(
      from_id, content, sender_name, py::arg("is_group") = true, py::arg("group_id") = group_id,
      py::arg("group_name") = group_name, py::arg("is_mentioned") = mentioned);
  Schedule(self, coro);
  // Recorded once handed off: the slot counts from here, whatever the
  // reply's outcome.
  {
    LockHold hold(self.attr("_group_rate_lock"));
    py::list window;
    for (double t : decision.window) window.append(t);
    window.append(now);
    self.attr("_group_reply_counts")[group_id] = window;
    self.attr("_group_last_reply")[group_id] = now;
  }
  if (key) Remember(self, key);
}

namespace {

py::object HandleGroup(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_handle_group_message", {{"self"}, {"data", ArgKind::kDict}}}, args, kwargs);
  GroupIntake(v[0], v[1], false);
  return py::none();
}

// ---- history ---------------------------------------------------------------------

py::object DedupeKey(py::handle text) {
  py::object stripped = py::reinterpret_borrow<py::object>(text).attr("strip")();
  return stripped[py::slice(0, 100, 1)];
}

PyTask LoadHistory(py::object self, py::object group_id, py::object group_name) {
  std::string failure;
  try {
    py::object core = self.attr("_core");
    if (!Filled(core)) co_return py::none();
    py::dict kw;
    kw["limit"] = 50;
    py::object history = co_await core.attr("get_group_messages")(group_id, **kw);
    if (!Filled(history)) {
      Log("info", "[MIREL] Group history lazy-load: no messages for " + std::string(py::str(group_id)));
      co_return py::none();
    }
    py::object chat = Chat();
    py::object get = chat.attr("get_conversation");
    py::object save = chat.attr("save_conversation");
    py::object label = GroupLabel(group_id, group_name);
    py::object conv_id = py::str("mirel_grp_") + group_id;
    py::object conv = get(conv_id);
    if (!Filled(conv)) {
      py::dict fresh;
      fresh["id"] = conv_id;
      fresh["title"] = py::str("MIREL Group: ") + label;
      fresh["messages"] = py::list();
      conv = fresh;
    }
    py::set keys;
    py::object existing = conv.attr("get")("messages", py::list());
    for (py::handle message : existing) {
      try {
        if (!PyDict_Check(message.ptr()) || !py::str("user").equal(message.attr("get")("role"))) continue;
        py::object c = message.attr("get")("content");
        if (!Filled(c)) c = py::str("");
        if (PyUnicode_Check(c.ptr())) keys.add(DedupeKey(c));
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
      }
    }
    py::object own = self.attr("_identity").attr("get")("account_id");
    long added = 0;
    py::object reversed = py::module_::import("builtins").attr("reversed")(history);
    for (py::handle element : reversed) {
      try {
        py::object payload = py::dict();
        if (PyDict_Check(element.ptr())) {
          payload = element.contains("data") ? py::object(element[py::str("data")])
                                             : py::reinterpret_borrow<py::object>(element);
        }
        if (!PyDict_Check(payload.ptr())) continue;
        py::object c = payload.attr("get")("content", "");
        if (!Filled(c) || !Filled(c.attr("strip")())) continue;
        py::object f = payload.attr("get")("from_id");
        if (!Filled(f)) f = payload.attr("get")("from", "");
        f = Filled(f) ? py::object(py::str(f)) : py::object(py::str(""));
        if (Filled(own) && f.equal(own)) continue;
        py::object s = payload.attr("get")("sender_name");
        if (!Filled(s)) s = payload.attr("get")("senderName");
        if (!Filled(s)) s = f[py::slice(0, 8, 1)];
        s = py::str(s);
        py::object text = py::str("[Group: ") + py::str(label) + py::str(" | From: ") + py::str(s) + py::str("]: ") + c;
        py::object k = DedupeKey(text);
        if (keys.contains(k)) continue;
        py::dict metadata;
        metadata["source"] = "mirel_group";
        metadata["from_id"] = f;
        metadata["group_id"] = group_id;
        metadata["mentioned"] = false;
        metadata["sender_name"] = s;
        metadata["lazy_loaded"] = true;
        py::dict message;
        message["role"] = "user";
        message["content"] = text;
        message["time"] = payload.contains("timestamp") ? py::object(payload[py::str("timestamp")]) : LocalStamp();
        message["metadata"] = metadata;
        if (!conv.contains("messages")) conv[py::str("messages")] = py::list();
        conv[py::str("messages")].attr("append")(message);
        keys.add(k);
        ++added;
      } catch (py::error_already_set& e) {
        if (!IsOrdinaryError(e)) throw;
      }
    }
    save(conv_id, conv.attr("get")("messages", py::list()));
    Log("info", "[MIREL] Group history lazy-load: injected " + std::to_string(added) + " messages for group=" +
                    std::string(py::str(group_id)));
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("warning", "[MIREL] Group history lazy-load failed: " + failure);
  co_return py::none();
}

py::object LoadHistoryMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_lazy_load_group_history",
                                    {{"self"}, {"group_id", ArgKind::kText}, {"group_name", ArgKind::kAny, py::none()}}},
                                   args, kwargs);
  return MethodCoroutine(LoadHistory(v[0], v[1], v[2]), "_lazy_load_group_history");
}

// ---- the group reply -------------------------------------------------------------

PyTask GroupReply(py::object self, py::object group_id, py::object prompt, py::object config) {
  py::object run = Chat().attr("run_agent_loop_stream");
  py::object group_config = config.attr("copy")();
  group_config[py::str("system_prompt")] = self.attr("_GROUP_SYSTEM_PROMPT");
  py::module_ asyncio = py::module_::import("asyncio");
  py::module_ functools = py::module_::import("functools");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object queue = asyncio.attr("Queue")();
  py::object sentinel = py::module_::import("builtins").attr("object")();
  py::object stop = py::module_::import("threading").attr("Event")();
  py::object deliver = functools.attr("partial")(loop.attr("call_soon_threadsafe"), queue.attr("put_nowait"));
  py::dict run_kwargs;
  run_kwargs["conv_id"] = py::str("mirel_grp_") + group_id;
  py::object make = functools.attr("partial")(run, prompt, group_config, **run_kwargs);
  py::object worker = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = Mod().attr("_agent_pump"),
                                          py::arg("args") = py::make_tuple(make, deliver, sentinel, stop),
                                          py::arg("daemon") = true);
  // However the walk ends, the worker closes the agent's iterator after
  // its next item unless the iterator ran out by itself.
  struct StopScope {
    py::object stop;
    ~StopScope() {
      try {
        stop.attr("set")();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("stopping a MIREL group reply");
      }
    }
  } stop_scope{stop};
  worker.attr("start")();

  py::object json_loads = py::module_::import("json").attr("loads");
  py::object text = py::str("");
  std::string failure;
  py::object failure_exc;
  try {
    for (;;) {
      py::object item = co_await queue.attr("get")();
      if (item.is(sentinel)) break;
      if (PyExceptionInstance_Check(item.ptr())) {
        failure_exc = item;
        break;
      }
      py::str line = item;  // anything but text fails the run
      if (!Truthy(line.attr("startswith")("data: "))) continue;
      py::object event;
      try {
        event = json_loads(line[py::slice(6, PY_SSIZE_T_MAX, 1)]);
      } catch (py::error_already_set& e) {
        if (!e.matches(py::module_::import("json").attr("JSONDecodeError"))) throw;
        continue;
      }
      if (!PyDict_Check(event.ptr())) RaiseTypeError("agent event is not a JSON object");
      py::object type = event.attr("get")("type");
      if (py::str("text").equal(type)) {
        py::object content = event.attr("get")("content", "");
        if (!PyUnicode_Check(content.ptr())) RaiseTypeError("text event content is not text");
        text = text + content;
      } else if (py::str("done").equal(type)) {
        break;
      } else if (py::str("error").equal(type)) {
        Log("warning", "Group reply LLM error: " + Head(event.attr("get")("content", ""), 200));
        break;
      }
    }
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error", "Group reply agent loop failed: " + ErrorText(self, e), e);
    co_return py::none();
  }
  if (failure_exc) {
    LogException("error", "Group reply agent loop failed: " + SafeText(self, py::str(failure_exc)), failure_exc);
    co_return py::none();
  }
  if (!Filled(text.attr("strip")())) {
    Log("info", "Group " + std::string(py::str(group_id)) + ": agent produced no text, sending fallback");
    text = py::str("(\u5df2\u5904\u7406\uff0c\u4f46\u65e0\u6587\u672c\u56de\u590d)");
  }
  try {
    co_await self.attr("_core").attr("send_group_message")(group_id, text);
    Log("info", "Group reply sent to " + std::string(py::str(group_id)) + ": " + Head(text, 80));
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", "Failed to send group reply: " + failure);
  co_return py::none();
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

}  // namespace

std::vector<Method> GroupMethods() {
  return {
      {"_handle_group_message", &HandleGroup},
      {"_lazy_load_group_history", &LoadHistoryMethod},
      {"_process_group_reply", &GroupReplyMethod},
  };
}

}  // namespace quillon::bridge_bind
