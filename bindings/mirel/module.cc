// routes.mirel: the messaging panel's blueprint under /api/mirel. Loading
// binds Flask and the standard facilities, creates the logger
// "quillon.mirel.routes", the blueprint `bp` and `_get_service`, and
// registers the 25 routes of the table at the end of this file, each with
// nothing but the blueprint's route decorator (the handlers answer their own
// errors). Nothing of the host or of mirel_bridge is imported at load: the
// handlers import them when they run, so the module loads without the
// bridge.
//
// Safety contract: no handler lets a C++ exception or a Python error out;
// bad input is a JSON 400, failures after the checks a JSON 500. The module
// keeps no state between requests.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/common/request.h"
#include "bindings/mirel/mirel_module.h"

namespace quillon::mirel_bind {

py::str TextMember(glue::RequestReader& in, const char* name, const char* fallback, bool strip) {
  if (!in.OptText(name)) return py::str(fallback);
  py::object value = in.Raw(name);
  return strip ? py::str(value.attr("strip")()) : py::str(value);
}

py::object Json(py::handle module, py::handle value, int status) {
  return glue::Reply(module, value, status);
}

std::string ExceptionText(const py::error_already_set& e) {
  try {
    return glue::Utf8(py::str(e.value())).value_or("");
  } catch (py::error_already_set&) {
    return "";
  }
}

py::object Guarded(py::handle module, const std::function<py::object()>& work,
                   const std::function<py::object(const std::string&)>& on_error,
                   const std::function<void(const py::error_already_set&)>& on_failure) {
  std::string text;
  try {
    return work();
  } catch (py::error_already_set& e) {
    // Only the interpreter's own exits pass (Ctrl-C, SystemExit).
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    text = ExceptionText(e);
    if (on_failure) on_failure(e);
  } catch (const std::exception& e) {
    text = e.what();
  }
  return on_error ? on_error(text) : glue::StatusReply(module, Status::Error(text));
}

py::object Service(py::handle module) { return module.attr("_get_service")(); }

std::string Redacted(py::handle svc, const std::string& text) {
  try {
    if (py::hasattr(svc, "_redact_secrets"))
      return glue::Utf8(svc.attr("_redact_secrets")(text)).value_or("");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
  }
  return text;
}

py::object WithService(py::handle module, const std::function<py::object(py::handle svc)>& work,
                       const std::function<py::object(const std::string&)>& on_error,
                       const std::function<void(const py::error_already_set&)>& on_failure) {
  py::object svc;
  return Guarded(
      module,
      [&] {
        svc = Service(module);
        return work(svc);
      },
      [&](const std::string& text) {
        const std::string safe = svc ? Redacted(svc, text) : text;
        return on_error ? on_error(safe) : glue::StatusReply(module, Status::Error(safe));
      },
      on_failure);
}

py::object RunOnLoop(py::handle service, py::handle coro) {
  return service.attr("_run_on_ws_loop")(coro);
}

py::object ChatFunction(const char* name) {
  py::module_ chat = py::module_::import("routes.chat");
  if (!py::hasattr(chat, name))
    throw py::import_error(std::string("cannot import name '") + name + "' from 'routes.chat'");
  return chat.attr(name);
}

std::optional<std::string> PathText(py::handle value) { return glue::Utf8(value); }

namespace {

// _get_service(): the bridge's process-wide service, the bridge imported on
// each call (so this module loads and answers without it).
py::object GetServiceFn() {
  py::module_ bridge = py::module_::import("mirel_bridge");
  return bridge.attr("get_service")();
}

void Load(py::module_& module) {
  module.doc() = "\nQuillon - messaging network management routes.\n";
  module.attr("os") = py::module_::import("os");
  module.attr("logging") = py::module_::import("logging");
  glue::BindFlask(module);
  module.attr("logger") = module.attr("logging").attr("getLogger")("quillon.mirel.routes");
  glue::MakeBlueprint(module, "mirel", "/api/mirel");
  module.def("_get_service", &GetServiceFn);
  DefineUploadSendType(module);
  glue::RegisterRoutes(module, RouteTable());
}

}  // namespace

}  // namespace quillon::mirel_bind

PYBIND11_MODULE(mirel, m) { quillon::mirel_bind::Load(m); }

namespace quillon::mirel_bind {

// The route table, in registration order; none goes through handle_error.
std::span<const glue::Route> RouteTable() {
  static const glue::Route kRoutes[] = {
      {"GET", "/status", "status", StatusRoute, false},
      {"POST", "/start", "start", Start, false},
      {"POST", "/stop", "stop", Stop, false},
      {"GET", "/identity", "identity", Identity, false},
      {"POST", "/identity/regenerate", "regenerate_identity", RegenerateIdentity, false},
      {"GET", "/owner", "get_owner", GetOwner, false},
      {"POST", "/owner", "set_owner", SetOwner, false},
      {"DELETE", "/owner", "clear_owner", ClearOwner, false},
      {"GET", "/friends", "list_friends", ListFriends, false},
      {"POST", "/friends/add", "add_friend", AddFriend, false},
      {"GET", "/friends/requests", "list_friend_requests", ListFriendRequests, false},
      glue::PathRoute("POST", "/friends/requests/<request_id>/accept", "accept_friend_request",
                      "request_id", AcceptFriendRequest, false),
      glue::PathRoute("POST", "/friends/requests/<request_id>/reject", "reject_friend_request",
                      "request_id", RejectFriendRequest, false),
      glue::PathRoute("DELETE", "/friends/<friend_id>", "delete_friend", "friend_id", DeleteFriend,
                      false),
      {"GET", "/groups", "list_groups", ListGroups, false},
      {"POST", "/groups", "create_group", CreateGroup, false},
      glue::PathRoute("POST", "/groups/<group_id>/invite", "invite_group_member", "group_id",
                      InviteGroupMember, false),
      glue::PathRoute("POST", "/groups/<group_id>/send", "send_group_message", "group_id",
                      SendGroupMessage, false),
      {"GET", "/conversations", "list_mirel_conversations", ListMirelConversations, false},
      {"POST", "/conversations/batch-delete", "batch_delete_conversations",
       BatchDeleteConversations, false},
      glue::PathRoute("GET", "/chat/<friend_id>", "get_chat_history", "friend_id", GetChatHistory,
                      false),
      glue::PathRoute("POST", "/chat/<friend_id>/send", "send_message", "friend_id", SendMessage,
                      false),
      glue::PathRoute("POST", "/chat/<friend_id>/file", "send_file", "friend_id", SendFile, false,
                      kSendFileBodyBytes),
      {"GET", "/qr", "get_qr", GetQr, false},
      glue::PathRoute("POST", "/chat/<friend_id>/new-session", "new_session", "friend_id",
                      NewSession, false),
  };
  return kRoutes;
}

}  // namespace quillon::mirel_bind
