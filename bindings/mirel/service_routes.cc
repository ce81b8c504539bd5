// The panel's routes that drive the bridge service: status, start and stop,
// the identity and its regeneration, the owner and its binding QR code,
// friends and groups.
//
// Safety contract: a start may only name an https server (http only on
// this machine); the binding code, which carries the agent's signing
// secret, is shown only to clients on this machine, never cached, and the
// secret is blanked out of every error text; regeneration disconnects the
// running client before it drops it and keeps the old identity as a 0600
// backup, and the next start registers a new identity. Error replies have
// the bridge's secrets blanked. Every handler checks its whole input
// before it acts.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/common/json_reply.h"
#include "bindings/common/request.h"
#include "bindings/mirel/mirel_module.h"
#include "core/bridge/identity_choice.h"
#include "core/mirel/binding_code.h"
#include "core/mirel/panel_input.h"
#include "core/mirel/upload_files.h"

namespace quillon::mirel_bind {
namespace {

constexpr char kRegenerateConfirm[] =
    "Pass {\"confirm\": true} to confirm identity regeneration. This will LOSE all current friends "
    "+ groups.";
constexpr char kQrLocalOnly[] =
    "The owner-binding QR code is only shown to a browser on this machine";
constexpr char kQrMissing[] = "qrcode package not installed. Run: pip install qrcode pillow";

py::object Get(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// A text of the identity record, or "" (a non-text value reads as its text).
std::string IdentityText(py::handle identity, const char* key) {
  py::object value = Get(identity, key, py::str(""));
  return glue::Utf8(py::str(value)).value_or("");
}

// A service operation on the bridge loop, its result answered unchanged
// (a list result as {list_key: list} when list_key is given).
py::object LoopOperation(py::handle m, const std::function<py::object(py::handle svc)>& make,
                         const char* list_key = nullptr) {
  return WithService(m, [&](py::handle svc) {
    py::object result = RunOnLoop(svc, make(svc));
    if (list_key != nullptr && py::isinstance<py::list>(result)) {
      py::dict wrapped;
      wrapped[list_key] = result;
      return Json(m, wrapped);
    }
    return Json(m, result);
  });
}

}  // namespace

py::object StatusRoute(py::handle m) {
  return Guarded(
      m, [&] { return Json(m, Service(m).attr("get_status")()); },
      [&](const std::string& text) {
        // A failed status still says "running": false: not the shared {"error"} shape.
        py::dict reply;
        reply["error"] = text;
        reply["running"] = false;
        return Json(m, reply, 500);
      });
}

py::object Start(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  if (!body.ok()) return body.Reject(m);
  py::str server = TextMember(body, "server", "", false);
  py::str agent_name = TextMember(body, "agent_name", "", false);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(server)) {
    std::optional<std::string> query = glue::QueryValue(m, "server");
    server = py::str(query && !query->empty() ? *query : std::string(mirel::kDefaultServerUrl));
  }
  const Status url_ok = mirel::CheckServerUrl(glue::Utf8(server).value_or(""));
  if (!url_ok.ok()) return glue::StatusReply(m, url_ok);
  if (!glue::Truthy(agent_name)) agent_name = py::str("Quillon");
  // A start also brings up the bridge loop when there is none (before the
  // host's start, or after it failed).
  return WithService(
      m,
      [&](py::handle svc) {
        svc.attr("_agent_name") = agent_name;
        return Json(m, RunOnLoop(svc, svc.attr("start")(server)));
      },
      nullptr,
      [&](const py::error_already_set& e) {
        py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        m.attr("logger").attr("error")(
            "start failed: " + ExceptionText(e),
            py::arg("exc_info") = py::make_tuple(e.type(), e.value(), tb));
      });
}

py::object Stop(py::handle m) {
  return WithService(m,
                     [&](py::handle svc) { return Json(m, RunOnLoop(svc, svc.attr("stop")())); });
}

py::object Identity(py::handle m) {
  return Guarded(m, [&] {
    py::object status = Service(m).attr("get_status")();
    py::dict reply;
    py::object account = Get(status, "account_id", py::str(""));
    reply["account_id"] = account;
    reply["name"] = Get(status, "name", py::str(""));
    reply["server"] = Get(status, "server", py::str(std::string(mirel::kDefaultServerUrl)));
    reply["has_identity"] = glue::Truthy(account);
    return Json(m, reply);
  });
}

py::object RegenerateIdentity(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  if (!body.ok()) return body.Reject(m);
  // Only the JSON value true confirms: "no", 1 or [0] are not a yes.
  if (body.Raw("confirm").ptr() != Py_True)
    return glue::StatusReply(m, Status::InvalidArgument(kRegenerateConfirm));
  return WithService(m, [&](py::handle svc) {
    // The connection of the old identity is closed before it is dropped,
    // so it cannot go on receiving (and answering) messages unseen. A loop
    // that does not run drives no connection: then the client is dropped.
    py::object loop = svc.attr("_ws_loop");
    if (glue::Truthy(svc.attr("_core")) && glue::Truthy(loop) &&
        glue::Truthy(loop.attr("is_running")())) {
      RunOnLoop(svc, svc.attr("_retire_client")());
    }
    py::object path = py::module_::import("mirel_bridge").attr("_identity_path")();
    const std::string identity_path = py::str(m.attr("os").attr("fspath")(path));
    Result<std::optional<std::string>> backup =
        glue::WithoutGil([&] { return mirel::BackupIdentityFile(identity_path); });
    if (!backup.ok()) throw std::runtime_error(backup.status().message());
    if (backup->has_value()) m.attr("logger").attr("warning")("Identity backed up to " + **backup);
    // The messaging client keeps the old agent in its own store, where the
    // next start would find it again: that start registers a new one.
    const std::string folder = identity_path.substr(0, identity_path.rfind('/'));
    const Status requested = glue::WithoutGil([&] { return bridge::RequestNewIdentity(folder); });
    if (!requested.ok()) throw std::runtime_error(requested.message());
    svc.attr("_identity") = py::dict();
    svc.attr("_owner_account_id") = py::str("");
    svc.attr("_running") = false;
    svc.attr("_core") = py::none();
    py::dict reply;
    reply["status"] = "regenerated";
    reply["note"] = "Call /api/mirel/start to create new identity";
    return Json(m, reply);
  });
}

py::object GetOwner(py::handle m) {
  return Guarded(m, [&] {
    py::dict reply;
    reply["owner_account_id"] = Service(m).attr("get_owner")();
    return Json(m, reply);
  });
}

py::object SetOwner(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str owner = TextMember(body, "owner_account_id", "", true);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(owner))
    return glue::StatusReply(m, Status::InvalidArgument("owner_account_id required"));
  return WithService(m, [&](py::handle svc) { return Json(m, svc.attr("set_owner")(owner)); });
}

py::object ClearOwner(py::handle m) {
  return WithService(m, [&](py::handle svc) {
    py::object previous = svc.attr("get_owner")();
    py::object result = svc.attr("set_owner")(py::str(""));
    py::dict reply;
    reply["status"] = "cleared";
    for (auto item : result.cast<py::dict>()) reply[item.first] = item.second;
    // The owner stored here is gone; the network's binding of that owner is
    // undone too when the client can do it, and the reply says whether.
    bool unbound = false;
    std::string note;
    py::object core = svc.attr("_core");
    if (!glue::Truthy(previous)) {
      note = "No owner was bound";
    } else if (!glue::Truthy(core) || !glue::Truthy(svc.attr("_running"))) {
      note =
          "The bridge is not running: the previous owner's binding on the network was not undone";
    } else if (!py::hasattr(core, "unbind_owner")) {
      note =
          "The messaging client cannot undo a binding: the previous owner stays bound on the "
          "network";
    } else {
      try {
        RunOnLoop(svc, core.attr("unbind_owner")());
        unbound = true;
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
        note = "Unbinding the previous owner on the network failed: " +
               Redacted(svc, ExceptionText(e));
      }
    }
    reply["unbound"] = unbound;
    if (!unbound) reply["unbind_note"] = note;
    return Json(m, reply);
  });
}

py::object GetQr(py::handle m) {
  std::string secret;
  auto no_store = [&](py::object response, int status) {
    response.attr("headers")["Cache-Control"] = "no-store";
    return py::make_tuple(response, status);
  };
  auto answer = [&](const py::dict& reply, int status) {
    return no_store(glue::JsonResponse(m, reply), status);
  };
  auto error = [&](const Status& failure) {
    py::dict reply;
    reply["error"] = mirel::RedactSecret(failure.message(), secret);
    return answer(reply, glue::HttpStatusOf(failure));
  };
  // The code carries the agent's signing secret: only a browser on this
  // machine may see it (the server may listen on the LAN).
  if (!mirel::IsLoopbackAddress(glue::RemoteAddress(m))) {
    return error(Status::PermissionDenied(kQrLocalOnly));
  }
  return Guarded(
      m,
      [&]() -> py::object {
        py::object svc = Service(m);
        py::object status = svc.attr("get_status")();
        if (!glue::Truthy(Get(status, "account_id", py::str("")))) {
          return error(Status::InvalidArgument("No identity. Call /api/mirel/start first."));
        }
        py::object identity = svc.attr("_identity");
        secret = IdentityText(identity, "signing_sec");
        const std::string account = IdentityText(identity, "account_id");
        const std::string pub = IdentityText(identity, "signing_pub");
        const std::string payload = mirel::MasterBindingPayload(secret, account, pub);
        py::object qrcode;
        try {
          qrcode = py::module_::import("qrcode");
          py::module_::import("PIL.Image");
          py::module_::import("qrcode.image.pil");
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ImportError)) throw;
          // A failure that still names the account: not the shared {"error"} shape.
          py::dict reply;
          reply["error"] = kQrMissing;
          reply["account_id"] = account;
          return answer(reply, 500);
        }
        py::object code = qrcode.attr("QRCode")(py::arg("version") = 1, py::arg("box_size") = 10,
                                                py::arg("border") = 4);
        code.attr("add_data")(payload);
        code.attr("make")(py::arg("fit") = true);
        py::object image = code.attr("make_image")(py::arg("fill_color") = "black",
                                                   py::arg("back_color") = "white");
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        image.attr("save")(buffer, py::arg("format") = "PNG");
        py::object encoded =
            py::module_::import("base64").attr("b64encode")(buffer.attr("getvalue")());
        py::dict reply;
        reply["qr_data_uri"] =
            "data:image/png;base64," + std::string(py::str(encoded.attr("decode")("ascii")));
        reply["qr_content"] = payload;
        reply["account_id"] = account;
        reply["fingerprint"] = mirel::Fingerprint(pub);
        reply["instructions"] = "Scan this QR in MIREL client \u2192 Scan to bind as master";
        return answer(reply, 200);
      },
      [&](const std::string& text) { return error(Status::Error(text)); });
}

py::object ListFriends(py::handle m) {
  return LoopOperation(
      m, [](py::handle svc) { return svc.attr("list_friends")(); }, "friends");
}

py::object AddFriend(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str account = TextMember(body, "account_id", "", true);
  py::str message = TextMember(body, "message", "", false);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(account))
    return glue::StatusReply(m, Status::InvalidArgument("account_id required"));
  return LoopOperation(m, [&](py::handle svc) { return svc.attr("add_friend")(account, message); });
}

py::object ListFriendRequests(py::handle m) {
  return LoopOperation(m, [](py::handle svc) { return svc.attr("list_friend_requests")(); });
}

py::object AcceptFriendRequest(py::handle m, py::handle request_id) {
  return LoopOperation(
      m, [&](py::handle svc) { return svc.attr("accept_friend_request")(request_id); });
}

py::object RejectFriendRequest(py::handle m, py::handle request_id) {
  return LoopOperation(
      m, [&](py::handle svc) { return svc.attr("reject_friend_request")(request_id); });
}

py::object DeleteFriend(py::handle m, py::handle friend_id) {
  return LoopOperation(m, [&](py::handle svc) { return svc.attr("delete_friend")(friend_id); });
}

py::object ListGroups(py::handle m) {
  return LoopOperation(
      m, [](py::handle svc) { return svc.attr("list_groups")(); }, "groups");
}

py::object CreateGroup(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str name = TextMember(body, "name", "", true);
  py::str description = TextMember(body, "description", "", false);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(name)) return glue::StatusReply(m, Status::InvalidArgument("name required"));
  return LoopOperation(m,
                       [&](py::handle svc) { return svc.attr("create_group")(name, description); });
}

py::object InviteGroupMember(py::handle m, py::handle group_id) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str account = TextMember(body, "account_id", "", true);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(account))
    return glue::StatusReply(m, Status::InvalidArgument("account_id required"));
  return LoopOperation(
      m, [&](py::handle svc) { return svc.attr("invite_group_member")(group_id, account); });
}

py::object SendGroupMessage(py::handle m, py::handle group_id) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str content = TextMember(body, "content", "", true);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(content))
    return glue::StatusReply(m, Status::InvalidArgument("content required"));
  return WithService(m, [&](py::handle svc) {
    py::dict reply;
    reply["success"] =
        glue::Truthy(RunOnLoop(svc, svc.attr("send_group_message")(group_id, content)));
    return Json(m, reply);
  });
}

}  // namespace quillon::mirel_bind
