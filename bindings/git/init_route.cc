// POST /api/git/init: makes the request's folder a repository on branch
// main. Not wrapped by handle_error: the steps that can be expected to fail
// answer with their own messages.
//
// Safety: the folder comes from resolve_cwd (confined to the workspace);
// the flow itself lives in the core (InitRepo).
#include <sys/stat.h>

#include "bindings/git/git_module.h"
#include "core/base/path_contain.h"
#include "core/git/repo_init.h"

namespace quillon::git_bind {
namespace {

void Log(const std::string& line) { py::print("[git/init] " + line); }

}  // namespace

py::object GitInit(py::handle module) {
  git::InitRequest request;
  // Init writes like any other route: it waits for a clone that owns the
  // folder (which would remove the new repository if it failed).
  WriteTurn turn;
  try {
    if (std::optional<py::object> refused =
            WriteFolder(module, &request.folder, &turn, RepoCheck::kNone)) {
      return *refused;
    }
    Log("cwd=" + request.folder);
  } catch (py::error_already_set& e) {
    const std::string text = py::str(e.value()).cast<std::string>();
    Log("resolve_cwd error: " + text);
    return glue::StatusReply(module, Status::InvalidArgument("路径解析失败: " + text));
  }
  request.workspace_root = WorkspaceRoot(module);
  // A new repository is made in the folder itself, whatever holds it; an
  // existing one there (re-initialised, its identity set) must lie inside
  // the workspace like any repository a route acts on.
  struct stat st;
  if (lstat(JoinPath(request.folder, ".git").c_str(), &st) == 0) {
    if (const Status inside = CheckRepository(module, request.folder); !inside.ok()) {
      return glue::StatusReply(module, inside);
    }
  }
  std::vector<std::string> log;
  const Result<git::InitDone> done = RunFlow(module, [&](git::Runner& runner) {
    return git::InitRepo(runner, request, git::ProbeGitVersion, &log);
  });
  for (const std::string& line : log) Log(line);
  if (!done.ok()) return glue::StatusReply(module, done.status());
  py::dict reply;
  reply["ok"] = true;
  reply["path"] = done->path;
  if (!done->note.empty()) reply["note"] = done->note;
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
