// The agent's identity and its owner: finding or registering the agent
// through the SDK, identity.json and owner.txt, and binding the owner on
// the network.
//
// Safety contract: identity.json (the signing secret) and owner.txt are
// written only through the core's private store: a 0700 folder, a 0600
// file, temporary file and rename. An old client is disconnected before a
// new one takes its place, so there is one live connection at a time.
// Error texts are logged with the service's secrets blanked.
#include <pybind11/pybind11.h>

#include "bindings/mirel_bridge/bridge.h"
#include "core/bridge/identity_choice.h"
#include "core/bridge/private_store.h"

namespace quillon::bridge_bind {
namespace {

const char kAgentQuery[] =
    "SELECT * FROM agents WHERE account_id LIKE 'ai_%' ORDER BY rowid DESC LIMIT 1";

void WriteInDataFolder(py::handle path, const std::string& bytes) {
  const std::string folder = py::str(path.attr("parent"));
  const std::string name = py::str(path.attr("name"));
  const Status s = bridge::WritePrivateFile(folder, name, bytes);
  if (!s.ok()) RaiseStatus(s);
}

py::dict IdentityFrom(py::handle record, py::handle agent_name) {
  py::dict identity;
  identity["account_id"] = record.attr("get")("account_id", "");
  identity["name"] = record.attr("get")("name", agent_name);
  identity["signing_pub"] = record.attr("get")("signing_pub", "");
  identity["signing_sec"] = record.attr("get")("signing_sec", "");
  return identity;
}

// The newest registered agent in data.db, or None.
py::object ReadAgentFromDb(py::handle self, const std::string& db_path) {
  py::object record = py::none();
  try {
    py::module_ sqlite3 = py::module_::import("sqlite3");
    py::object conn = sqlite3.attr("connect")(db_path);
    conn.attr("row_factory") = sqlite3.attr("Row");
    py::object row = conn.attr("execute")(kAgentQuery).attr("fetchone")();
    if (!row.is_none()) {
      py::dict as_dict;
      for (py::handle key : row.attr("keys")()) as_dict[key] = row[key];
      record = as_dict;
      Log("info",
          "Found registered agent in DB: " + First20(record.attr("get")("account_id", "")) + "...");
    }
    conn.attr("close")();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("warning", "DB agent query failed: " + ErrorText(self, e));
  }
  return record;
}

PyTask GetOrCreateIdentity(py::object self, py::object agent_name) {
  py::object cached = self.attr("_identity");
  if (Truthy(cached)) {
    if (!PyDict_Check(cached.ptr())) {
      throw py::type_error(std::string("Expected dict, got ") + Py_TYPE(cached.ptr())->tp_name);
    }
    co_return cached;
  }
  if (!EnsureMirel()) throw std::runtime_error("mirelSDK not installed");
  const std::string db_path = py::str(DbPath());
  const std::string folder = py::str(DataDir());
  // After a regeneration the stored agents are the old identity's: a new
  // one is registered until that has succeeded.
  const bool regenerate = bridge::NewIdentityRequested(folder);

  // One live connection at a time: the client being replaced goes first.
  py::object old = self.attr("_core");
  if (Truthy(old)) {
    py::object disconnecting =
        Disconnect(self, old, "Disconnecting the previous MIREL client failed: ");
    co_await disconnecting;
    self.attr("_core") = py::none();
  }
  py::object server = self.attr("_server_url");
  py::object core =
      Mod().attr("_MIRELCore")(py::arg("server") = server, py::arg("db_path") = db_path);
  self.attr("_core") = core;
  self.attr("_core_server_url") = server;

  py::object record = regenerate ? py::none() : ReadAgentFromDb(self, db_path);
  if (!regenerate && !Truthy(record)) {
    try {
      record = core.attr("db").attr("get_agent")();
      if (Truthy(record) &&
          Truthy(record.attr("get")("account_id", "").attr("startswith")("_pending_"))) {
        record = py::none();
      }
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
  }
  bridge::StoredAgent stored;
  stored.present = Truthy(record);
  stored.has_account_id = stored.present && Truthy(record["account_id"]);
  stored.has_signing_secret = stored.has_account_id && Truthy(record["signing_sec"]);
  if (bridge::ChooseIdentity(regenerate, stored) == bridge::IdentityStep::kLoadStored) {
    Log("info", "Loaded existing MIREL identity from DB: account_id=" +
                    First20(record.attr("get")("account_id", "")) + "...");
    py::dict identity = IdentityFrom(record, agent_name);
    self.attr("_identity") = identity;
    try {
      core.attr("db").attr("set_current")(record["account_id"]);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
    }
    core.attr("_agent") = record;
    co_return identity;
  }

  Log("info", "Creating new MIREL identity: " + std::string(py::str(agent_name)));
  py::object creating = core.attr("create_my_agent")(agent_name);
  py::object created = co_await creating;
  py::dict identity = IdentityFrom(created, agent_name);
  self.attr("_identity") = identity;
  self.attr("_save_identity")(identity);
  if (regenerate) {
    const Status ended = bridge::EndNewIdentityRequest(folder);
    if (!ended.ok()) RaiseStatus(ended);
  }
  Log("info", "Created MIREL identity: account_id=" + First20(identity["account_id"]) + "...");
  co_return identity;
}

py::object GetOrCreateIdentityMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind(
      {"get_or_create_identity", {{"self"}, {"agent_name", ArgKind::kText, py::str("Quillon")}}},
      args, kwargs);
  return MethodCoroutine(GetOrCreateIdentity(v[0], v[1]), "get_or_create_identity");
}

py::object LoadIdentity(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_load_identity", {{"self"}}}, args, kwargs);
  py::object path = IdentityPath();
  if (!Truthy(path.attr("exists")())) return py::dict();
  try {
    py::object value = py::module_::import("json").attr("loads")(
        path.attr("read_text")(py::arg("encoding") = "utf-8"));
    if (value.is_none() || PyDict_Check(value.ptr())) return value;
    throw py::type_error(std::string("Expected dict, got ") + Py_TYPE(value.ptr())->tp_name);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("warning", "Failed to load MIREL identity: " + ErrorText(v[0], e));
  } catch (const py::type_error& e) {
    Log("warning", std::string("Failed to load MIREL identity: ") + e.what());
  }
  return py::dict();
}

py::object SaveIdentity(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_save_identity", {{"self"}, {"identity", ArgKind::kDict}}}, args, kwargs);
  py::object text = py::module_::import("json").attr("dumps")(v[1], py::arg("indent") = 2,
                                                              py::arg("ensure_ascii") = false);
  WriteInDataFolder(IdentityPath(), py::str(text));
  return py::none();
}

py::object LoadOwner(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_load_owner", {{"self"}}}, args, kwargs);
  py::object path = OwnerPath();
  if (!Truthy(path.attr("exists")())) return py::none();
  try {
    v[0].attr("_owner_account_id") =
        path.attr("read_text")(py::arg("encoding") = "utf-8").attr("strip")();
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
  }
  return py::none();
}

py::object SetOwner(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"set_owner", {{"self"}, {"owner_account_id", ArgKind::kText}}}, args, kwargs);
  py::object self = v[0];
  py::str id = v[1].attr("strip")();
  WriteInDataFolder(OwnerPath(), std::string(id) + "\n");
  self.attr("_owner_account_id") = id;
  const std::string id_text = id;
  Log("info", "Owner set to: " + id_text);
  py::dict result;
  result["owner_account_id"] = id;
  result["friend_request_sent"] = false;
  result["bound"] = false;
  if (Truthy(self.attr("_core")) && Truthy(self.attr("_running")) && !id_text.empty()) {
    try {
      py::object answer = self.attr("_run_on_ws_loop")(
          self.attr("_core").attr("add_friend")(id, "Quillon MIREL Agent"));
      if (PyDict_Check(answer.ptr())) {
        result["friend_request_sent"] = py::bool_(!Truthy(answer.attr("get")("error", false)));
      } else {
        result["friend_request_sent"] = true;
      }
      Log("info", "Friend request sent to owner: " + id_text);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      Log("warning",
          "Friend request to owner failed (may already be friends): " + ErrorText(self, e));
      result["friend_request_sent"] = "already_friends_or_error";
    }
    try {
      self.attr("_run_on_ws_loop")(self.attr("_core").attr("set_owner")(id));
      result["bound"] = true;
      Log("info", "Owner bound: " + id_text);
    } catch (py::error_already_set& e) {
      if (!IsOrdinaryError(e)) throw;
      Log("warning", "Owner bind failed (non-fatal): " + ErrorText(self, e));
    }
  } else {
    result["note"] = "Will send friend request + bind on next service start";
  }
  return result;
}

py::object GetOwner(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"get_owner", {{"self"}}}, args, kwargs);
  py::object owner = v[0].attr("_owner_account_id");
  if (!owner.is_none() && !PyUnicode_Check(owner.ptr())) {
    throw py::type_error(std::string("Expected str, got ") + Py_TYPE(owner.ptr())->tp_name);
  }
  return owner;
}

}  // namespace

std::vector<Method> IdentityMethods() {
  return {
      {"_load_identity", &LoadIdentity},
      {"_save_identity", &SaveIdentity},
      {"get_or_create_identity", &GetOrCreateIdentityMethod},
      {"_load_owner", &LoadOwner},
      {"set_owner", &SetOwner},
      {"get_owner", &GetOwner},
  };
}

}  // namespace quillon::bridge_bind
