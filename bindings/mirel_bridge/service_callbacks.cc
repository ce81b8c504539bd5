// The SDK callbacks the service registers on its client (private and group
// messages, stream-cancel notices, friend requests), the quiet disconnect
// the lifecycle shares, and the secret blanking of every text that leaves
// the bridge.
//
// Safety contract: the message callbacks are coroutine functions whose
// body catches every ordinary error and logs it (the client never sees
// one); the plain callbacks let their handler's errors through, as the
// client expects. Error texts pass through SafeText, which blanks the
// agent's signing secret and the client's token, and any run of eight or
// more of their characters.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings/mirel_bridge/bridge.h"
#include "core/bridge/secret_text.h"

namespace quillon::bridge_bind {
namespace {

// ---- the SDK callbacks ------------------------------------------------------
// Closures over the service that asyncio sees as coroutine functions (the
// message ones) or plain functions.
enum class CallbackKind { kPrivate, kGroup, kStreamCancel, kFriendRequest };

struct Callback {
  CallbackKind kind;
  py::object service;
};

const char* CallbackName(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::kPrivate:
      return "on_private_msg";
    case CallbackKind::kGroup:
      return "on_group_msg";
    case CallbackKind::kStreamCancel:
      return "on_stream_cancel";
    case CallbackKind::kFriendRequest:
      return "on_friend_req";
  }
  return "";
}

PyTask MessageCallbackBody(py::object service, py::object data, bool group) {
  try {
    service.attr(group ? "_handle_group_message" : "_handle_private_message")(data);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    LogWithTraceback("error",
                     std::string(group ? "on_group_msg error: " : "on_private_msg error: ") +
                         ErrorText(service, e),
                     e);
  }
  co_return py::none();
}

py::object CallCallback(const Callback& cb, py::args args, py::kwargs kwargs) {
  const char* name = CallbackName(cb.kind);
  std::vector<py::object> v = Bind({name, {{"data"}}}, args, kwargs);
  py::object data = v[0];
  switch (cb.kind) {
    case CallbackKind::kPrivate:
    case CallbackKind::kGroup:
      return WrapTask(MessageCallbackBody(cb.service, data, cb.kind == CallbackKind::kGroup), name,
                      std::string("MIRELService._register_callbacks.<locals>.") + name);
    case CallbackKind::kStreamCancel:
      cb.service.attr("_handle_stream_cancel")(data);
      return py::none();
    case CallbackKind::kFriendRequest: {
      py::object sender = py::str("unknown");
      py::object missing = py::module_::import("builtins").attr("object")();
      py::object from_id = data.attr("get")("from_id", missing);
      if (!from_id.is(missing)) {
        sender = from_id;
      } else {
        py::object from = data.attr("get")("from", missing);
        if (!from.is(missing)) sender = from;
      }
      Log("info", "Friend request from " + std::string(py::str(sender)));
      return py::none();
    }
  }
  return py::none();
}

py::object MakeCallback(py::object service, CallbackKind kind) {
  py::object cb = Mod().attr("_BridgeCallback")();
  Callback& c = cb.cast<Callback&>();
  c.kind = kind;
  c.service = std::move(service);
  const char* name = CallbackName(kind);
  cb.attr("__name__") = name;
  cb.attr("__qualname__") = std::string("MIRELService._register_callbacks.<locals>.") + name;
  if (kind == CallbackKind::kPrivate || kind == CallbackKind::kGroup) {
    // What asyncio.iscoroutinefunction and inspect look for.
    cb.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    py::module_ inspect = py::module_::import("inspect");
    for (const char* mark : {"_is_coroutine_mark", "_is_coroutine_marker"}) {
      if (py::hasattr(inspect, mark)) cb.attr("_is_coroutine_marker") = inspect.attr(mark);
    }
  }
  return cb;
}

}  // namespace

// Registers once per client: a client that adds callbacks rather than
// replacing them would otherwise deliver each message twice after a
// stop and a start.
py::object RegisterCallbacksMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind({"_register_callbacks", {{"self"}}}, args, kwargs);
  py::object self = v[0];
  py::object core = self.attr("_core");
  if (!Truthy(core) || self.attr("_callbacks_client").ptr() == core.ptr()) return py::none();
  self.attr("_callbacks_client") = core;
  py::object on_private = MakeCallback(self, CallbackKind::kPrivate);
  py::object on_group = MakeCallback(self, CallbackKind::kGroup);
  py::object on_cancel = MakeCallback(self, CallbackKind::kStreamCancel);
  py::object on_friend = MakeCallback(self, CallbackKind::kFriendRequest);
  try {
    core.attr("on_message")(on_private);
    core.attr("on_group_message")(on_group);
    core.attr("on_stream_cancel")(on_cancel);
    if (py::hasattr(core, "on_friend_request")) core.attr("on_friend_request")(on_friend);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    Log("error", "Failed to register MIREL callbacks: " + ErrorText(self, e));
  }
  return py::none();
}

void DefineCallbackType(py::module_& module) {
  py::class_<Callback>(module, "_BridgeCallback", py::dynamic_attr())
      .def(py::init([]() {
        return Callback{CallbackKind::kFriendRequest, py::none()};
      }))
      .def("__call__", [](const Callback& cb, py::args args, py::kwargs kwargs) {
        return CallCallback(cb, std::move(args), std::move(kwargs));
      });
}

PyTask DisconnectQuietly(py::object self, py::object core, const char* failure_prefix) {
  std::string failure;
  try {
    py::object disconnecting = core.attr("disconnect")();
    co_await disconnecting;
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  if (failure_prefix != nullptr) Log("warning", failure_prefix + failure);
  co_return py::bool_(false);
}

std::string ErrorText(py::handle service, const py::error_already_set& e) {
  return SafeText(service, py::str(e.value()));
}

std::string SafeText(py::handle service, const std::string& text) {
  std::vector<std::string> secrets;
  try {
    py::object identity = service.attr("_identity");
    if (PyDict_Check(identity.ptr())) {
      py::object sec = identity.attr("get")("signing_sec");
      if (PyUnicode_Check(sec.ptr())) secrets.push_back(py::str(sec));
    }
    py::object core = service.attr("_core");
    if (!core.is_none()) {
      py::object token = py::getattr(core, "access_token", py::none());
      if (PyUnicode_Check(token.ptr())) secrets.push_back(py::str(token));
    }
  } catch (py::error_already_set&) {
    // A service without these fields has no secrets to blank.
  }
  return bridge::RedactSecrets(text, secrets);
}

// _redact_secrets(text): the text with the service's secrets blanked, as
// the bridge's own log lines have it (for the panel's error replies).
py::object RedactSecretsMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_redact_secrets", {{"self"}, {"text", ArgKind::kText}}}, args, kwargs);
  return py::str(SafeText(v[0], py::str(v[1])));
}

}  // namespace quillon::bridge_bind
