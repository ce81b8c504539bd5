// POST /api/git/clone, GET /api/git/remote and POST /api/git/remote-add.
//
// Safety: the flows (core/git/remotes.h) keep request values behind
// --end-of-options and clone targets inside the workspace; credentials in
// URLs are masked in every reply and log line, while what git stores stays
// as the user sent it (apart from a clone's credentials, which are removed).
#include <chrono>
#include <optional>
#include <string>

#include "bindings/common/host_config.h"
#include "bindings/common/timers.h"
#include "bindings/git/git_module.h"
#include "core/git/remotes.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

// A member that must be text when present (null included), as Python's
// str.strip() leaves it.
std::string StrippedMember(glue::RequestReader& in, const char* name, const char* fallback) {
  if (!in.Has(name)) return fallback;
  py::object value = in.Raw(name);
  if (!glue::Utf8(value)) {
    in.Fail(std::string(name) +
            (PyUnicode_Check(value.ptr()) ? " is not valid text" : " must be text"));
    return std::string();
  }
  return glue::Utf8(value.attr("strip")()).value_or("");
}

}  // namespace

py::object GitClone(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  const std::string url = in.Truthy("url") ? in.Text("url") : std::string();
  const std::string target = in.Truthy("path") ? in.Text("path") : std::string();
  if (!in.ok()) return Rejected(module, in);
  const glue::HostConfig config = glue::ReadHostConfig(module, glue::Unreadable::kRaise);
  if (url.empty()) return glue::StatusReply(module, Status::InvalidArgument("URL required"));
  git::CloneRequest request;
  request.workspace = config.workspace;
  request.url = url;
  request.target = target;
  // The clone owns its target folder until it ends: git removes that
  // folder when the clone fails, with whatever a write put there meanwhile.
  const std::chrono::milliseconds wait =
      glue::TimerMillis(glue::TimerSeconds(module, "GIT_WRITE_WAIT", kWriteWaitSeconds));
  std::optional<git::RepoTurns::Turn> turn;
  const git::OwnTarget own_target = [&](const std::string& target) {
    turn = git::WriteTurns().TakeFolder(target, wait);
    return turn ? Status::OK() : Status::Conflict(git::kRepositoryBusy);
  };
  const Result<git::Cloned> cloned = RunFlow(
      module, [&](git::Runner& runner) { return git::CloneRepo(runner, request, own_target); });
  if (!cloned.ok()) return glue::StatusReply(module, cloned.status());

  py::dict reply;
  reply["ok"] = true;
  reply["path"] = cloned->path;
  if (!cloned->had_credentials) return glue::Reply(module, reply);
  py::print("[git/clone] stripped token from remote URL in " + cloned->target,
            py::arg("flush") = true);
  const std::string token =
      config.github_token.empty() ? git::HttpsUserInfo(url) : config.github_token;
  if (!token.empty()) module.attr("_setup_git_auth")(cloned->target, glue::ConfigStr(token));
  return glue::Reply(module, reply);
}

py::object GitRemote(py::handle module) {
  std::string folder;
  if (std::optional<py::object> refused = WorkFolder(module, &folder)) return *refused;
  const std::vector<git::RemoteEntry> entries = RunFlow(
      module, [&](git::Runner& runner) { return git::ListRemotes(runner, folder); },
      Access::kReadOnly);
  py::list remotes;
  for (const git::RemoteEntry& e : entries) {
    py::dict item;
    item["name"] = e.name;
    item["url"] = git::MaskUrl(e.url);
    remotes.append(item);
  }
  py::dict reply;
  reply["remotes"] = remotes;
  return glue::Reply(module, reply);
}

py::object GitRemoteAdd(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  const std::string name = StrippedMember(in, "name", "origin");
  const std::string url = StrippedMember(in, "url", "");
  if (!in.ok()) return Rejected(module, in);
  if (name.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("Remote name is required"));
  }
  if (url.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("Remote URL is required"));
  }
  std::string folder;
  WriteTurn turn;
  std::optional<git::RepoPlace> place;
  if (std::optional<py::object> refused =
          WriteFolder(module, &folder, &turn, RepoCheck::kHere, &place)) {
    return *refused;
  }
  const Result<bool> existed = RunFlow(module, [&](git::Runner& runner) {
    return git::AddOrUpdateRemote(runner, folder, name, url, &place);
  });
  if (!existed.ok()) return glue::StatusReply(module, existed.status());
  // A failing sweep must not turn a stored remote into an error.
  try {
    const std::string token = glue::ReadHostConfig(module, glue::Unreadable::kEmpty).github_token;
    if (!token.empty()) module.attr("_setup_git_auth")(folder, glue::ConfigStr(token));
  } catch (py::error_already_set&) {
  } catch (const std::exception&) {
  }
  py::dict reply;
  reply["ok"] = true;
  reply["action"] = *existed ? "updated" : "added";
  reply["name"] = name;
  reply["url"] = git::MaskUrl(url);
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
