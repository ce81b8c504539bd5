// Shared parts of routes.mirel: how the panel's routes read their bodies,
// the guard every handler runs its work in, and the ways to the bridge
// service (through the module's `_get_service`, so tests may replace it).
//
// Safety contract: everything here runs with the GIL held. A handler reads
// and checks its whole input first (a bad member is a JSON 400, never the
// framework's error page), then works inside Guarded, which answers any
// Python or C++ failure as 500 {"error": <text>} and lets nothing escape.
#ifndef QUILLON_BINDINGS_MIREL_MIREL_MODULE_H_
#define QUILLON_BINDINGS_MIREL_MIREL_MODULE_H_

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "bindings/common/flask_glue.h"
#include "bindings/common/request.h"

namespace quillon::mirel_bind {

namespace py = pybind11;

// How the panel's routes take their JSON body: a missing, unparsable or
// false body (null, false, 0, "", [], {}) is {}; any other body must be an
// object; one the parser gives up on is refused as not valid JSON.
inline constexpr glue::BodyRule kPanelBody{.false_reads_empty = true};

// The body limit of the file send (a multipart upload; the framework keeps
// a large part in a temporary file, not in memory). Every other route
// keeps the server-wide limit.
inline constexpr size_t kSendFileBodyBytes = size_t{100} << 20;

// A text member, with its surrounding white space (as Python's strip sees
// it) removed when `strip`. Absent or null gives `fallback`; a value that is
// not text, or text that is not valid Unicode, is refused by the reader.
py::str TextMember(glue::RequestReader& in, const char* name, const char* fallback, bool strip);

// Any JSON value, with `status` (errors answer through glue::StatusReply).
py::object Json(py::handle module, py::handle value, int status = 200);

// The exception's text (str(exc), empty for a time-out).
std::string ExceptionText(const py::error_already_set& e);

// Runs `work`; a failure is answered by `on_error(text)` (by default 500
// {"error": text}). `on_failure` (optional) sees the Python error first.
py::object Guarded(py::handle module, const std::function<py::object()>& work,
                   const std::function<py::object(const std::string&)>& on_error = nullptr,
                   const std::function<void(const py::error_already_set&)>& on_failure = nullptr);

// module._get_service() (the module attribute, replaceable by tests).
py::object Service(py::handle module);

// Guarded with the bridge service: `work` gets the service, and a failure's
// text is answered with the service's secrets (the agent's signing secret,
// the client's token) blanked, as the bridge's log has them.
py::object WithService(
    py::handle module, const std::function<py::object(py::handle svc)>& work,
    const std::function<py::object(const std::string&)>& on_error = nullptr,
    const std::function<void(const py::error_already_set&)>& on_failure = nullptr);

// `text` with the service's secrets blanked.
std::string Redacted(py::handle svc, const std::string& text);

// svc._run_on_ws_loop(coro) with its default wait.
py::object RunOnLoop(py::handle service, py::handle coro);

// Imports `name` from the host chat module at call time.
py::object ChatFunction(const char* name);

// The text of a path segment, or nullopt when it is not valid Unicode.
std::optional<std::string> PathText(py::handle value);

// The route table (module.cc) and the handlers of each file.
std::span<const glue::Route> RouteTable();

// A coroutine that runs the bridge's send of an uploaded file and removes
// the upload once that send has finished, however it finished.
void DefineUploadSendType(py::module_& module);
py::object MakeUploadSend(py::handle inner, const std::string& folder, const std::string& name);
// Called by the route after the wait: when the send never started, the
// upload is removed now and the send will not start any more.
void SettleUploadSend(py::handle upload_send);

// Handlers.
py::object StatusRoute(py::handle m);
py::object Start(py::handle m);
py::object Stop(py::handle m);
py::object Identity(py::handle m);
py::object RegenerateIdentity(py::handle m);
py::object GetOwner(py::handle m);
py::object SetOwner(py::handle m);
py::object ClearOwner(py::handle m);
py::object ListFriends(py::handle m);
py::object AddFriend(py::handle m);
py::object ListFriendRequests(py::handle m);
py::object AcceptFriendRequest(py::handle m, py::handle request_id);
py::object RejectFriendRequest(py::handle m, py::handle request_id);
py::object DeleteFriend(py::handle m, py::handle friend_id);
py::object ListGroups(py::handle m);
py::object CreateGroup(py::handle m);
py::object InviteGroupMember(py::handle m, py::handle group_id);
py::object SendGroupMessage(py::handle m, py::handle group_id);
py::object ListMirelConversations(py::handle m);
py::object BatchDeleteConversations(py::handle m);
py::object GetChatHistory(py::handle m, py::handle friend_id);
py::object SendMessage(py::handle m, py::handle friend_id);
py::object SendFile(py::handle m, py::handle friend_id);
py::object GetQr(py::handle m);
py::object NewSession(py::handle m, py::handle friend_id);

}  // namespace quillon::mirel_bind

#endif  // QUILLON_BINDINGS_MIREL_MIREL_MODULE_H_
