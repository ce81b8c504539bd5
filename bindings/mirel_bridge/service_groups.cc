// A group's recent history, copied from the network into the group's
// conversation once, before the agent first answers there.
//
// Safety contract: the copied messages are what the agent reads as the
// group's history, so each carries its sender's name and role (owner,
// friend or other member) in its header, like the archived ones (a friend
// only while the network's answer confirms the list: a kept list alone, or
// one whose asking fails, names nobody a friend); the agent's own messages
// are left out. The copy joins the group's archive
// and its budget. Nothing here raises to the caller: a failure ends in a
// log line or a skipped message.
#include <pybind11/pybind11.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/json_value.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/agent_text.h"

namespace quillon::bridge_bind {
namespace {

// The HistoryKey of every user message already in the conversation.
std::set<std::string> ExistingKeys(py::handle messages) {
  std::set<std::string> keys;
  for (py::handle message : messages) {
    try {
      if (!PyDict_Check(message.ptr()) || !py::str("user").equal(message.attr("get")("role")))
        continue;
      py::object content = message.attr("get")("content");
      if (PyUnicode_Check(content.ptr())) keys.insert(bridge::HistoryKey(Utf8(content)));
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
  }
  return keys;
}

// The element's payload: its "data" when it has that key, else itself.
py::object Payload(py::handle element) {
  if (!PyDict_Check(element.ptr())) return py::dict();
  return element.contains("data") ? py::object(element[py::str("data")])
                                  : py::reinterpret_borrow<py::object>(element);
}

py::object FirstOf(py::handle payload, const char* key, const char* other) {
  py::object value = payload.attr("get")(key);
  return Filled(value) ? value : payload.attr("get")(other);
}

// Copies the picked history messages into the group's conversation; runs
// on the loop's executor as the archive's one writer. Raises what the
// store raises.
void CopyHistory(py::handle self, const std::string& gid, py::handle group_name, py::handle history,
                 bool friends_confirmed) {
  const LockHold one_writer(self.attr("_archive_write_lock"));
  py::object chat = py::module_::import("routes.chat");
  const std::string label = bridge::GroupLabel(gid, Filled(group_name) ? Utf8(group_name) : "");
  const std::string conv_id = std::string(bridge::kGroupArchivePrefix) + gid;
  if (const std::string problem = bridge::ConversationIdProblem(conv_id); !problem.empty()) {
    Log("warning", "[MIREL] Group history of " + bridge::ConversationLabel(conv_id) +
                       " not copied: " + problem);
    return;
  }
  py::object conv = LoadConversation(chat, conv_id, "MIREL Group: " + label);
  py::object messages = conv[py::str("messages")];

  std::vector<bridge::HistoryItem> items;
  std::vector<py::object> payloads;
  for (py::handle element : history) {
    try {
      py::object payload = Payload(element);
      if (!PyDict_Check(payload.ptr())) continue;
      py::object content = payload.attr("get")("content", "");
      if (!PyUnicode_Check(content.ptr())) continue;  // cannot be stripped: skipped
      py::object from = FirstOf(payload, "from_id", "from");
      py::object name = FirstOf(payload, "sender_name", "senderName");
      const std::string sender = Filled(from) ? Utf8(from) : "";
      bridge::SenderRole role = RoleOf(self, Str(sender));
      if (role == bridge::SenderRole::kFriend && !friends_confirmed)
        role = bridge::SenderRole::kOtherMember;
      items.push_back({Utf8(content), sender, Filled(name) ? Utf8(name) : "", role});
      payloads.push_back(payload);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
  }
  py::object own = self.attr("_identity").attr("get")("account_id");
  const std::vector<bridge::HistoryPick> picks = bridge::PickHistory(
      items, ExistingKeys(messages), PyUnicode_Check(own.ptr()) ? Utf8(own) : "", label);
  const double now = ModuleClock().WallSeconds();
  std::vector<bridge::ArchiveEntry> entries;
  for (const bridge::HistoryPick& pick : picks) {
    // The network's own time stamp, of whatever kind, when it gives one
    // (one JSON cannot hold is kept as its text).
    py::object payload = payloads[pick.index];
    std::optional<JsonValue> time;
    if (payload.contains("timestamp")) {
      py::object stamp = payload[py::str("timestamp")];
      Result<JsonValue> json = glue::FromPython(stamp);
      time = json.ok() ? std::move(*json) : JsonValue(Utf8(stamp));
    }
    entries.push_back(
        bridge::HistoryArchive(gid, label, items[pick.index], pick, time ? &*time : nullptr, now));
  }
  const std::size_t added =
      WriteArchive(self, chat, conv_id, conv, bridge::ArchiveKind::kGroup, entries);
  Log("info", "[MIREL] Group history lazy-load: injected " + std::to_string(added) +
                  " messages for group=" + gid);
}

PyTask LoadHistory(py::object self, py::object group_id, py::object group_name) {
  std::string failure;
  try {
    py::object core = self.attr("_core");
    if (!Filled(core)) co_return py::none();
    py::object asking = core.attr("get_group_messages")(group_id, py::arg("limit") = 50);
    py::object history = co_await asking;
    const std::string gid = Utf8(group_id);
    if (!Filled(history)) {
      Log("info", "[MIREL] Group history lazy-load: no messages for " + gid);
      co_return py::none();
    }
    // Who is a friend, as the network's current answer says now.
    GateCall call(self);
    const bool confirmed = GateOf(self).FriendsConfirmed(call.settings.friend_refresh_sec);
    // Off the loop: the group's conversation may be long.
    py::object job = py::cpp_function([self, gid, group_name, history, confirmed] {
      CopyHistory(self, gid, group_name, history, confirmed);
    });
    py::object copying = py::module_::import("asyncio").attr("get_running_loop")().attr(
        "run_in_executor")(py::none(), job);
    co_await copying;
    EnsureArchiveWrite(self);  // the ledger counts the copy
    co_return py::none();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("warning", "[MIREL] Group history lazy-load failed: " + failure);
  co_return py::none();
}

}  // namespace

py::object LoadHistoryMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_lazy_load_group_history",
            {{"self"}, {"group_id", ArgKind::kText}, {"group_name", ArgKind::kAny, py::none()}}},
           args, kwargs);
  return MethodCoroutine(LoadHistory(v[0], v[1], v[2]), "_lazy_load_group_history");
}

}  // namespace quillon::bridge_bind
