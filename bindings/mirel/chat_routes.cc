// The panel's routes on the bridge's conversations and on one friend's
// chat: list and batch-delete the bridge's conversations in the host's
// store, read a friend's history, send a text or a file, and issue a new
// chat-session id.
//
// Safety contract: a batch delete hands the store only ids of the bridge's
// own form ("mirel_...", no path parts) and takes only a list of texts; a
// history read selects exactly one friend's conversations; a file goes
// through the bridge's confined send_file, an upload under a fresh private
// folder with a sanitised name that is removed only once the send has
// finished. Error replies have the bridge's secrets blanked.
#include <pybind11/pybind11.h>

#include <vector>

#include "bindings/common/request.h"
#include "bindings/mirel/mirel_module.h"
#include "core/bridge/agent_text.h"
#include "core/mirel/binding_code.h"
#include "core/mirel/conversations.h"
#include "core/mirel/panel_input.h"
#include "core/mirel/upload_files.h"

namespace quillon::mirel_bind {
namespace {

constexpr char kNoFile[] = "No file provided (use multipart 'file' or JSON 'file_path')";

bool HasMember(py::handle record, const char* key) {
  return record.attr("__contains__")(key).cast<bool>();
}

// The store's records: a web reply holding {"conversations": [...]}, that
// object itself, or the list of records.
py::object StoreRecords(py::object listed) {
  if (py::hasattr(listed, "get_json")) listed = listed.attr("get_json")();
  if (py::isinstance<py::dict>(listed)) return listed.attr("get")("conversations", py::list());
  return listed;
}

// The newest-first key of a record: `first` when present, else `second`
// when present, else "". A key that is not text cannot be ordered.
std::string RecordKey(py::handle record, const char* first, const char* second) {
  for (const char* key : {first, second}) {
    if (!HasMember(record, key)) continue;
    std::optional<std::string> text = glue::Utf8(record[key]);
    if (!text) throw std::runtime_error(std::string("conversation ") + key + " is not text");
    return *text;
  }
  return "";
}

py::list NewestFirst(const py::list& records, const std::vector<std::string>& keys) {
  py::list out;
  for (std::size_t i : mirel::NewestFirstOrder(keys)) out.append(records[i]);
  return out;
}

// The newest of the friend's own conversations in the store (its chat
// sessions, and what the bridge archived of the account while it was not
// a friend), or an empty list when the store cannot be read. Never another
// account's: the older session and stranger names are also other
// accounts' archives, and are not taken.
py::object FallbackMessages(const std::string& friend_id) {
  try {
    py::object records = StoreRecords(ChatFunction("list_conversations")());
    py::list mine;
    std::vector<std::string> keys;
    for (py::handle record : records) {
      if (!py::isinstance<py::dict>(record)) continue;
      std::optional<std::string> id = glue::Utf8(py::str(record.attr("get")("id", "")));
      if (!id || !bridge::IsAccountConversation(*id, friend_id)) continue;
      mine.append(record);
      keys.push_back(RecordKey(record, "updated_at", "time"));
    }
    if (mine.empty()) return py::list();
    return NewestFirst(mine, keys)[0].attr("get")("messages", py::list());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
  } catch (const std::exception&) {
  }
  return py::list();
}

py::object Success(py::handle m, bool ok) {
  py::dict reply;
  reply["success"] = ok;
  return Json(m, reply);
}

py::object SendJsonFile(py::handle m, py::handle svc, py::handle friend_id,
                        const py::str& msg_type) {
  // A JSON send names its file: a body that is no JSON object is refused.
  glue::RequestReader body = glue::RequestReader::Json(m, {.missing_refusal = glue::kNotJson});
  const std::string text = body.PathText("file_path");
  if (!body.ok()) return body.Reject(m);
  py::object path = body.Raw("file_path");
  if (text.empty() || text.find('\0') != std::string::npos ||
      !glue::Truthy(m.attr("os").attr("path").attr("exists")(path))) {
    return glue::StatusReply(m, Status::InvalidArgument("file_path not found"));
  }
  // The bridge sends only files inside the workspace (or its own upload
  // folder); anything else it refuses and answers False.
  return Success(m, glue::Truthy(RunOnLoop(svc, svc.attr("send_file")(friend_id, path, msg_type))));
}

py::object SendUpload(py::handle m, py::handle svc, py::handle friend_id, const py::str& msg_type) {
  py::object part = glue::UploadedFile(m, "file");
  if (part.is_none()) return glue::StatusReply(m, Status::InvalidArgument(kNoFile));
  py::object client_name = part.attr("filename");
  const std::string name = mirel::SanitizeUploadName(
      PyUnicode_Check(client_name.ptr()) ? glue::Utf8(client_name).value_or("") : "");
  const std::string staging = py::str(m.attr("os").attr("fspath")(
      py::module_::import("mirel_bridge").attr("_upload_staging_dir")()));
  Result<std::string> folder = glue::WithoutGil([&] { return mirel::MakeUploadFolder(staging); });
  if (!folder.ok()) throw std::runtime_error(folder.status().message());
  const std::string path = *folder + "/" + name;
  py::object send;
  try {
    part.attr("save")(path);
    send = MakeUploadSend(svc.attr("send_file")(friend_id, py::str(path), msg_type), *folder, name);
  } catch (...) {
    glue::WithoutGil([&] { mirel::RemoveUpload(*folder, name); });
    throw;
  }
  py::object result;
  try {
    result = RunOnLoop(svc, send);
  } catch (...) {
    // Never started (no loop): removed now. Started and still running
    // (the wait ran out): removed by the send itself when it ends.
    SettleUploadSend(send);
    throw;
  }
  SettleUploadSend(send);
  py::dict reply;
  reply["success"] = glue::Truthy(result);
  reply["filename"] = PyUnicode_Check(client_name.ptr()) ? client_name : py::object(py::str(""));
  return Json(m, reply);
}

}  // namespace

py::object ListMirelConversations(py::handle m) {
  return Guarded(m, [&] {
    py::object records = StoreRecords(ChatFunction("list_conversations")());
    py::list bridge;
    std::vector<std::string> keys;
    for (py::handle record : records) {
      if (!py::isinstance<py::dict>(record))
        throw std::runtime_error("a stored conversation is not an object");
      py::object id = record.attr("get")("id", py::str(""));
      std::optional<std::string> text = glue::Utf8(id);
      if (!text) throw std::runtime_error("a stored conversation id is not text");
      if (!mirel::IsBridgeConversation(*text)) continue;
      bridge.append(record);
      keys.push_back(RecordKey(record, "updated_at", "created_at"));
    }
    py::dict reply;
    reply["conversations"] = NewestFirst(bridge, keys);
    return Json(m, reply);
  });
}

py::object BatchDeleteConversations(py::handle m) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  if (!body.ok()) return body.Reject(m);
  py::object ids = body.Raw("conversation_ids");
  if (!glue::Truthy(ids))
    return glue::StatusReply(m, Status::InvalidArgument("conversation_ids required"));
  const Status not_texts = Status::InvalidArgument("conversation_ids must be a list of texts");
  if (!py::isinstance<py::list>(ids)) return glue::StatusReply(m, not_texts);
  for (py::handle id : ids) {
    if (!PyUnicode_Check(id.ptr()) || !glue::Utf8(id)) return glue::StatusReply(m, not_texts);
  }
  return Guarded(m, [&] {
    py::object remove = ChatFunction("delete_conversation");
    py::list deleted;
    for (py::handle id : ids) {
      // Only ids of the bridge's own form reach the store (never the user's
      // other chats, never a path), and only what the store says it removed
      // is reported.
      if (!mirel::IsBridgeConversationId(*glue::Utf8(id))) continue;
      try {
        if (glue::Truthy(remove(id))) deleted.append(id);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
      }
    }
    py::dict reply;
    reply["deleted"] = deleted;
    reply["count"] = py::len(deleted);
    return Json(m, reply);
  });
}

py::object GetChatHistory(py::handle m, py::handle friend_id) {
  std::optional<std::string> limit_text = glue::QueryValue(m, "limit");
  Result<long long> limit = mirel::ParseHistoryLimit(limit_text);
  if (!limit.ok()) return glue::StatusReply(m, limit.status());
  std::optional<std::string> friend_text = PathText(friend_id);
  if (!friend_text) {
    return glue::StatusReply(m, Status::InvalidArgument("friend_id is not valid text"));
  }
  return Guarded(m, [&] {
    py::object get_conversation = ChatFunction("get_conversation");
    ChatFunction("list_conversations");
    py::object record = get_conversation(bridge::PrivateArchiveId(*friend_text, true));
    py::object messages = py::list();
    if (glue::Truthy(record) && glue::Truthy(record.attr("get")("messages"))) {
      messages = record.attr("get")("messages");
    } else {
      messages = FallbackMessages(*friend_text);
    }
    if (!py::isinstance<py::list>(messages))
      throw std::runtime_error("the conversation's messages are not a list");
    const std::size_t start = mirel::TailStart(py::len(messages), *limit);
    py::dict reply;
    reply["messages"] = messages[py::slice(static_cast<py::ssize_t>(start), py::len(messages), 1)];
    return Json(m, reply);
  });
}

py::object SendMessage(py::handle m, py::handle friend_id) {
  glue::RequestReader body = glue::RequestReader::Json(m, kPanelBody);
  py::str content = TextMember(body, "content", "", true);
  if (!body.ok()) return body.Reject(m);
  if (!glue::Truthy(content))
    return glue::StatusReply(m, Status::InvalidArgument("content required"));
  return WithService(m, [&](py::handle svc) {
    py::object core = svc.attr("_core");
    if (!glue::Truthy(core)) {
      return glue::StatusReply(m, Status::InvalidArgument("MIREL service not started"));
    }
    return Success(m, glue::Truthy(RunOnLoop(svc, core.attr("send_message")(friend_id, content))));
  });
}

py::object SendFile(py::handle m, py::handle friend_id) {
  return WithService(m, [&](py::handle svc) {
    std::optional<std::string> type = glue::QueryValue(m, "type");
    const py::str msg_type(type ? *type : std::string("file"));
    if (glue::RequestReader::SaysJson(m)) return SendJsonFile(m, svc, friend_id, msg_type);
    return SendUpload(m, svc, friend_id, msg_type);
  });
}

py::object NewSession(py::handle m, py::handle friend_id) {
  std::optional<std::string> friend_text = PathText(friend_id);
  if (!friend_text) {
    return glue::StatusReply(m, Status::InvalidArgument("friend_id is not valid text"));
  }
  return Guarded(m, [&] {
    py::dict reply;
    reply["session_id"] = mirel::NewChatSessionId(*friend_text);
    reply["friend_id"] = friend_id;
    reply["note"] = "Use this session_id as conv_id in subsequent agent loop calls";
    return Json(m, reply);
  });
}

}  // namespace quillon::mirel_bind
