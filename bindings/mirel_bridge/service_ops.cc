// The panel's operations on the network: friends, friend requests, groups,
// group messages, chat history, and sending a file to a friend.
//
// Safety contract: every operation answers a value (a list, a dict, a truth
// value) for any failure of the Exception family and lets only
// cancellation through. send_file reads only a regular file inside the
// workspace, never one under the configuration folder (~/.quillon, the
// host's CONFIG_DIR), and checked on the open descriptor (see the core's
// OpenSendableFile); a refused path is logged and answered False.
#include <pybind11/pybind11.h>

#include <optional>

#include "bindings/common/host_config.h"
#include "bindings/mirel_bridge/bridge.h"
#include "bindings/mirel_bridge/inbound.h"
#include "core/bridge/file_send.h"
#include "core/bridge/private_store.h"

namespace quillon::bridge_bind {
namespace {

enum class Shape { kList, kDict, kBool, kHistory };

py::object NotStarted(Shape shape) {
  switch (shape) {
    case Shape::kList:
      return py::list();
    case Shape::kDict: {
      py::dict d;
      d["error"] = "MIREL not started";
      return d;
    }
    case Shape::kBool:
      return py::bool_(false);
    case Shape::kHistory: {
      py::dict d;
      d["messages"] = py::list();
      return d;
    }
  }
  return py::none();
}

py::object FailureAnswer(Shape shape, const std::string& text) {
  if (shape == Shape::kDict) {
    py::dict d;
    d["error"] = text;
    return d;
  }
  return NotStarted(shape);
}

PyTask Operation(py::object self, const char* op, Shape shape, py::tuple args, py::dict kwargs) {
  if (!Truthy(self.attr("_core"))) co_return NotStarted(shape);
  std::string failure;
  try {
    // The friend list decides who may reach the agent: kept current, an
    // answer in the order it was asked.
    const std::string_view name(op);
    std::optional<bridge::FriendAsk> ask;
    if (name == "list_friends") ask = AskingFriends(self);
    py::object asking = self.attr("_core").attr(op)(*args, **kwargs);
    py::object result = co_await asking;
    if (ask) RememberFriends(self, result, *ask);
    if (name == "delete_friend") FriendDeleted(self, args[0]);
    if (name == "add_friend" || name == "accept_friend_request") {
      GateOf(self).FriendAdded();
      self.attr("_friends_stale") = true;
    }
    if (shape == Shape::kBool) co_return py::bool_(true);
    const bool want_list = shape == Shape::kList;
    if (result.is_none() ||
        (want_list ? PyList_CheckExact(result.ptr()) : PyDict_CheckExact(result.ptr()))) {
      co_return result;
    }
    failure = std::string("Expected ") + (want_list ? "list" : "dict") + ", got " +
              Py_TYPE(result.ptr())->tp_name;
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  if (shape != Shape::kDict) Log("error", std::string(op) + " failed: " + failure);
  co_return FailureAnswer(shape, failure);
}

// One table row per operation: its parameters after the instance, how its
// SDK call passes them, and the shape of its answer.
struct OpRow {
  const char* name;
  Shape shape;
  std::vector<Param> params;  // after self
  const char* keyword_last;   // the last parameter goes by this keyword (or nullptr)
};

py::object RunOp(const OpRow& row, const py::args& args, const py::kwargs& kwargs) {
  std::vector<Param> params = {{"self"}};
  params.insert(params.end(), row.params.begin(), row.params.end());
  std::vector<py::object> v = Bind({row.name, params}, args, kwargs);
  py::list positional;
  py::dict keywords;
  for (size_t i = 1; i < v.size(); ++i) {
    if (row.keyword_last != nullptr && i + 1 == v.size()) {
      keywords[row.keyword_last] = v[i];
    } else {
      positional.append(v[i]);
    }
  }
  return MethodCoroutine(Operation(v[0], row.name, row.shape, py::tuple(positional), keywords),
                         row.name);
}

#define BRIDGE_OP(fn, ...)                            \
  py::object fn(py::args args, py::kwargs kwargs) {   \
    static const OpRow* row = new OpRow{__VA_ARGS__}; \
    return RunOp(*row, args, kwargs);                 \
  }

Param Text(const char* name) { return {name, ArgKind::kText}; }
Param TextOr(const char* name, const char* fallback) {
  return {name, ArgKind::kText, py::str(fallback)};
}

// Parameter defaults are Python objects: made on first use, with the GIL
// held, and never freed (the module is never unloaded).
BRIDGE_OP(ListFriends, "list_friends", Shape::kList, {}, nullptr)
BRIDGE_OP(AddFriend, "add_friend", Shape::kDict, {Text("account_id"), TextOr("message", "")},
          "message")
BRIDGE_OP(ListFriendRequests, "list_friend_requests", Shape::kDict, {}, nullptr)
BRIDGE_OP(AcceptFriendRequest, "accept_friend_request", Shape::kDict, {Text("request_id")}, nullptr)
BRIDGE_OP(RejectFriendRequest, "reject_friend_request", Shape::kDict, {Text("request_id")}, nullptr)
BRIDGE_OP(DeleteFriend, "delete_friend", Shape::kDict, {Text("friend_id")}, nullptr)
BRIDGE_OP(ListGroups, "list_groups", Shape::kList, {}, nullptr)
BRIDGE_OP(CreateGroup, "create_group", Shape::kDict, {Text("name"), TextOr("description", "")},
          nullptr)
BRIDGE_OP(InviteGroupMember, "invite_group_member", Shape::kDict,
          {Text("group_id"), Text("account_id")}, nullptr)
BRIDGE_OP(SendGroupMessage, "send_group_message", Shape::kBool, {Text("group_id"), Text("content")},
          nullptr)
BRIDGE_OP(GetChatHistory, "get_chat_history", Shape::kHistory,
          {Text("friend_id"), Param{"limit", ArgKind::kInt, py::int_(50)}}, "limit")

#undef BRIDGE_OP

// Where a file may come from: the workspace (the configured one, else the
// host's default) or the upload staging folder, never the configuration
// folders.
bridge::SendPolicy FilePolicy() {
  bridge::SendPolicy policy;
  py::object home = Mod().attr("Path").attr("home")();
  policy.forbidden_roots.push_back(py::str(home / py::str(".quillon")));
  // Files the panel uploaded wait in the bridge's staging folder, when it
  // exists and is ours (a private folder, never a link).
  const std::string staging = StagingFolderPath();
  if (bridge::IsPrivateFolder(staging)) policy.allowed_roots.push_back(staging);
  try {
    py::module_ utils = py::module_::import("utils");
    const std::string workspace =
        glue::ReadHostConfig(utils.attr("load_config"), py::getattr(utils, "WORKSPACE", py::none()),
                             glue::Unreadable::kEmpty)
            .workspace;
    if (!workspace.empty()) policy.allowed_roots.push_back(workspace);
    py::object config_dir = py::getattr(utils, "CONFIG_DIR", py::none());
    if (PyUnicode_Check(config_dir.ptr()) && Truthy(config_dir)) {
      policy.forbidden_roots.push_back(py::str(config_dir));
    }
  } catch (py::error_already_set& e) {
    // Without the host there is no workspace, and nothing may be sent.
    if (!IsOrdinaryError(e)) throw;
  }
  return policy;
}

PyTask SendFile(py::object self, py::object friend_id, py::object file_path, py::object msg_type) {
  if (!Truthy(self.attr("_core"))) co_return py::bool_(false);
  const std::string path = py::str(file_path);
  std::string failure;
  try {
    bridge::SendPolicy policy = FilePolicy();
    Result<bridge::SendableFile> file = bridge::OpenSendableFile(path, policy);
    if (!file.ok()) {
      const Status& s = file.status();
      if (s.code() == StatusCode::kNotFound) {
        Log("error", "File not found: " + path);
      } else if (s.code() == StatusCode::kIoError) {
        Log("error", "send_file failed: " + s.message());
      } else {
        Log("error", "send_file refused: " + s.message());
      }
      co_return py::bool_(false);
    }
    if (!file->inline_ok) {
      Log("info", "File > 10MB, using server upload: " + path);
      py::object uploading =
          self.attr("_upload_and_send_large_file")(friend_id, file_path, msg_type);
      py::object sent = co_await uploading;
      co_return sent;
    }
    const std::string mime(bridge::MimeTypeFor(path));
    py::dict info;
    info["filename"] = bridge::PathName(path);
    info["size"] = file->size;
    info["mimeType"] = mime;
    // Encoded straight into the interpreter's (ASCII) string: no copy.
    const std::size_t length = bridge::DataUriLength(mime, file->bytes.size());
    PyObject* raw = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (raw == nullptr) throw py::error_already_set();
    py::object uri = py::reinterpret_steal<py::object>(raw);
    bridge::WriteDataUri(mime, file->bytes, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(raw)));
    file->bytes.clear();
    file->bytes.shrink_to_fit();
    py::object sending = self.attr("_core").attr("send_media_message")(
        friend_id, msg_type, py::arg("media_url") = "", py::arg("file_info") = info,
        py::arg("content") = "", py::arg("media_data") = uri);
    co_await sending;
    Log("info", "P2P file sent: " + path + " (" + std::to_string(file->size) + " bytes) to " +
                    std::string(py::str(friend_id)));
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", "send_file failed: " + failure);
  co_return py::bool_(false);
}

PyTask UploadAndSend(py::object self, py::object friend_id, py::object file_path,
                     py::object msg_type) {
  std::string failure;
  try {
    if (!py::hasattr(self.attr("_core"), "upload_file")) co_return py::bool_(false);
    // Checked here as well: this method may be called on its own.
    bridge::SendPolicy policy = FilePolicy();
    policy.inline_limit = 0;
    const std::string path = py::str(file_path);
    Result<bridge::SendableFile> file = bridge::OpenSendableFile(path, policy);
    if (!file.ok()) {
      Log("error", "Large file upload refused: " + (file.status().code() == StatusCode::kNotFound
                                                        ? "'" + path + "' does not exist"
                                                        : file.status().message()));
      co_return py::bool_(false);
    }
    // The checked real path goes to the upload, so a link swapped in after
    // the check cannot redirect it; the friend sees the name given.
    py::object uploading = self.attr("_core").attr("upload_file")(file->real_path);
    py::object url = co_await uploading;
    py::dict info;
    info["filename"] = bridge::PathName(path);
    info["url"] = url;
    py::object sending = self.attr("_core").attr("send_media_message")(
        friend_id, msg_type, py::arg("media_url") = url, py::arg("file_info") = info,
        py::arg("content") = "");
    co_await sending;
    co_return py::bool_(true);
  } catch (py::error_already_set& e) {
    if (!IsOrdinaryError(e)) throw;
    failure = ErrorText(self, e);
  }
  Log("error", "Large file upload failed: " + failure);
  co_return py::bool_(false);
}

py::object SendFileMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v = Bind(
      {"send_file", {{"self"}, Text("friend_id"), Text("file_path"), TextOr("msg_type", "file")}},
      args, kwargs);
  return MethodCoroutine(SendFile(v[0], v[1], v[2], v[3]), "send_file");
}

py::object UploadMethod(py::args args, py::kwargs kwargs) {
  std::vector<py::object> v =
      Bind({"_upload_and_send_large_file",
            {{"self"}, Text("friend_id"), Text("file_path"), Text("msg_type")}},
           args, kwargs);
  return MethodCoroutine(UploadAndSend(v[0], v[1], v[2], v[3]), "_upload_and_send_large_file");
}

}  // namespace

std::vector<Method> OperationMethods() {
  return {
      {"list_friends", &ListFriends},
      {"add_friend", &AddFriend},
      {"list_friend_requests", &ListFriendRequests},
      {"accept_friend_request", &AcceptFriendRequest},
      {"reject_friend_request", &RejectFriendRequest},
      {"delete_friend", &DeleteFriend},
      {"list_groups", &ListGroups},
      {"create_group", &CreateGroup},
      {"invite_group_member", &InviteGroupMember},
      {"send_group_message", &SendGroupMessage},
      {"get_chat_history", &GetChatHistory},
      {"send_file", &SendFileMethod},
      {"_upload_and_send_large_file", &UploadMethod},
  };
}

}  // namespace quillon::bridge_bind
