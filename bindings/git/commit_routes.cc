// POST /api/git/add, /api/git/commit and /api/git/delete-file.
//
// Safety: the core keeps paths behind "--" and confines deletions to the
// work tree; replies mask credentials in URLs.
#include "bindings/git/git_module.h"
#include "core/git/staging.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {

py::object GitAdd(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  std::vector<std::string> paths;
  if (in.Truthy("paths")) {
    // One text stands for a list of one.
    if (std::optional<std::string> one = glue::Utf8(in.Raw("paths"))) {
      if (in.PathFits("paths", *one)) paths.push_back(*one);
    } else {
      paths = in.OptPathTextList("paths").value_or(std::vector<std::string>{});
    }
  }
  if (!in.ok()) return Rejected(module, in);
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  const Result<git::GitResult> run =
      RunFlow(module, [&](git::Runner& runner) { return git::StageFiles(runner, folder, paths); });
  if (!run.ok()) return glue::StatusReply(module, run.status());
  py::dict reply;
  reply["ok"] = run->ok;
  reply["stderr"] = git::MaskUrlCredentials(run->stderr_text);
  return glue::Reply(module, reply);
}

py::object GitCommit(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  const std::string message = in.Truthy("message") ? in.Text("message") : std::string();
  if (!in.ok()) return Rejected(module, in);
  if (message.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("Commit message required"));
  }
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  git::GitResult run;
  const Status committed = RunFlow(module, [&](git::Runner& runner) {
    return git::CommitStaged(runner, folder, message, &run);
  });
  if (!committed.ok()) return glue::StatusReply(module, committed);
  py::dict reply;
  reply["ok"] = true;
  reply["stdout"] = run.stdout_text;
  return glue::Reply(module, reply);
}

py::object GitDeleteFile(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  const std::string filepath = in.Truthy("filepath") ? in.PathText("filepath") : std::string();
  if (!in.ok()) return Rejected(module, in);
  if (filepath.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("File path required"));
  }
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  const Status deleted = RunFlow(
      module, [&](git::Runner& runner) { return git::DeletePath(runner, folder, filepath); });
  if (!deleted.ok()) return glue::StatusReply(module, deleted);
  py::dict reply;
  reply["ok"] = true;
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
