// POST /api/git/merge-complete, POST /api/git/merge-abort and
// GET /api/git/merge-state: finishing, giving up and reporting the merge,
// rebase, cherry-pick or revert in progress.
//
// Safety: the flows live in the core (merge_finish.h); this file shapes
// their replies.
#include "bindings/git/git_module.h"
#include "core/git/merge_finish.h"

namespace quillon::git_bind {

// The write turn held in `turn` lasts until this handler returns, so no other write to the same
// repository runs during the merge completion.
py::object GitMergeComplete(py::handle module) {
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn, RepoCheck::kByRoute))
    return *refused;
  const std::string workspace = WorkspaceRoot(module);
  // A repository outside the workspace answers {"ok": false, "error"} rather than an error status,
  // matching the shape of this route's other failures.
  if (std::optional<py::object> refused = RepositoryRefusedOkFalse(module, folder)) return *refused;
  const git::MergeFinish finish = RunFlow(
      module, [&](git::Runner& runner) { return git::CompleteMerge(runner, folder, workspace); });
  py::dict reply;
  using Kind = git::MergeFinish::Kind;
  // "ok" is true only for a made commit; the refused, markers-left and failed-commit kinds all
  // answer false.
  reply["ok"] = finish.kind == Kind::kCommitted;
  switch (finish.kind) {
    case Kind::kRefused:
      reply["error"] = PyText(finish.error);
      break;
    case Kind::kMarkersLeft:
      reply["error"] = PyText(finish.error);
      // Files still holding conflict markers are listed; files_unchecked appears only when the
      // core left some files unchecked.
      reply["files_with_markers"] = TextList(finish.files_with_markers);
      if (!finish.files_unchecked.empty())
        reply["files_unchecked"] = TextList(finish.files_unchecked);
      break;
    case Kind::kCommitFailed:
      // A failed commit gives a prefixed message in "error" and git's plain text in "stderr".
      reply["error"] = PyText("提交失败: " + finish.error);
      reply["stderr"] = PyText(finish.error);
      break;
    case Kind::kCommitted:
      reply["stdout"] = PyText(finish.run.stdout_text);
      reply["stderr"] = PyText(finish.run.stderr_text);
      if (!finish.note.empty()) reply["note"] = finish.note;
      break;
  }
  return glue::Reply(module, reply);
}

py::object GitMergeAbort(py::handle module) {
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn, RepoCheck::kByRoute))
    return *refused;
  if (std::optional<py::object> refused = RepositoryRefusedOkFalse(module, folder)) return *refused;
  const git::GitResult run =
      RunFlow(module, [&](git::Runner& runner) { return git::AbortMerge(runner, folder); });
  py::dict reply;
  // "ok" mirrors the abort run's own result, with git's output passed on unchanged apart from its
  // text form.
  reply["ok"] = run.ok;
  reply["stdout"] = PyText(run.stdout_text);
  reply["stderr"] = PyText(run.stderr_text);
  return glue::Reply(module, reply);
}

// Merge-state takes no write turn, so it answers even while a write holds the repository.
py::object GitMergeState(py::handle module) {
  std::string folder;
  if (std::optional<py::object> refused = WorkFolder(module, &folder, RepoCheck::kByRoute))
    return *refused;
  if (std::optional<py::object> refused = RepositoryRefusedOkFalse(module, folder)) return *refused;
  const git::MergeState state = RunFlow(
      module, [&](git::Runner& runner) { return git::ReadMergeState(runner, folder); },
      Access::kReadOnly);
  py::dict reply;
  // "state" is null when the core reports no operation in progress, otherwise the name it gives.
  reply["state"] = state.state ? py::object(py::str(*state.state)) : py::object(py::none());
  reply["unmerged_count"] = state.unmerged.size();
  reply["unmerged_files"] = TextList(state.unmerged);
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
