// POST /api/git/merge-complete, POST /api/git/merge-abort and
// GET /api/git/merge-state: finishing, giving up and reporting the merge,
// rebase, cherry-pick or revert in progress.
#include "bindings/common/flask_glue.h"
#include "bindings/git/conflict_common.h"
#include "bindings/git/git_module.h"
#include "core/git/conflict_markers.h"
#include "core/base/path_contain.h"
#include "core/base/file_io.h"

namespace quillon::git_bind {
namespace {

// Stages the whole work tree (from its top, whatever the folder) except the
// run launcher's temporary sources and executables.
constexpr char kStageAll[] = "add -A -- :/ ':(top,exclude,glob)**/.quillon_tmp*'";
constexpr char kListStaged[] = "diff --cached --name-only -z";
constexpr std::size_t kNamesInError = 5;

py::dict Failure(const std::string& error) {
  py::dict reply;
  reply["ok"] = false;
  reply["error"] = PyText(error);
  return reply;
}

// The staged names (relative to `top`) whose files hold all three marker
// strings.
std::vector<std::string> MarkedFiles(const std::string& top, const std::vector<std::string>& staged) {
  std::vector<std::string> marked;
  for (const std::string& name : staged) {
    const Result<std::string> bytes = ReadFile(JoinPath(top, name));
    if (bytes.ok() && HasConflictMarkerStrings(*bytes)) marked.push_back(name);
  }
  return marked;
}

py::object RefuseMarked(py::handle module, const std::string& top,
                        const std::vector<std::string>& marked) {
  for (const std::string& name : marked) {
    // A file that was in conflict goes back to being unmerged, so it is
    // listed and resolvable again; any other file is simply unstaged.
    // ("./" keeps a name that begins with "-" from reading as an option;
    // literal pathspecs keep "[ab].txt" from matching "a.txt".)
    if (CallGitCmd(module, "update-index --unresolve " + Quote(module, PyText("./" + name)), top).ok) continue;
    CallGitCmd(module, "--literal-pathspecs reset HEAD -- " + Quote(module, PyText(name)), top);
  }
  std::string names;
  for (std::size_t i = 0; i < marked.size() && i < kNamesInError; ++i) {
    if (i) names += ", ";
    names += marked[i];
  }
  py::dict reply = Failure("以下文件仍有冲突标记未解决: " + names);
  reply["files_with_markers"] = TextList(marked);
  return glue::Reply(module, reply);
}

py::object CommitFailed(py::handle module, const std::string& err) {
  py::dict reply;
  reply["ok"] = false;
  reply["error"] = PyText("提交失败: " + err);
  reply["stderr"] = PyText(err);
  return glue::Reply(module, reply);
}

py::object Committed(py::handle module, const GitCall& run) {
  py::dict reply;
  reply["ok"] = true;
  reply["stdout"] = PyText(run.out);
  reply["stderr"] = PyText(run.err);
  return glue::Reply(module, reply);
}

// Nothing staged against HEAD and nothing unmerged.
bool StepLeftEmpty(py::handle module, const std::string& folder) {
  const std::optional<std::vector<std::string>> unmerged = UnmergedPaths(module, folder);
  return unmerged && unmerged->empty() && CallGitCmd(module, "diff --cached --quiet", folder).ok;
}

// Some of git's refusals to go on (am's "No changes") are on standard
// output only.
const std::string& Explanation(const GitCall& run) { return run.err.empty() ? run.out : run.err; }

py::object CommitMerge(py::handle module, const std::string& folder, const std::string& fragment) {
  const GitCall commit = CallGitCmd(module, fragment, folder);
  if (commit.ok) return Committed(module, commit);
  if (commit.err.find("nothing to commit") != std::string::npos ||
      commit.out.find("nothing to commit") != std::string::npos) {
    py::dict reply;
    reply["ok"] = true;
    reply["stdout"] = PyText(commit.out);
    reply["stderr"] = PyText(commit.err);
    reply["note"] = "nothing to commit";
    return glue::Reply(module, reply);
  }
  if (commit.err.find("empty commit message") != std::string::npos ||
      commit.err.find("Aborting") != std::string::npos) {
    const GitCall retry = CallGitCmd(module, "commit -m \"Merge remote changes\"", folder);
    if (retry.ok) return Committed(module, retry);
    return CommitFailed(module, retry.err);
  }
  return CommitFailed(module, commit.err);
}

py::object GitMergeComplete(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  const std::optional<RepoProbe> probe = ProbeRepo(module, folder);
  const std::optional<FinishStep> finish = probe ? FinishFragment(probe->markers) : std::nullopt;
  // Without an operation in progress there is nothing to complete; a commit
  // here would pass off whatever happens to be staged as a merge.
  if (!finish) return glue::Reply(module, Failure("没有正在进行的合并"));

  const GitCall stage = CallGitCmd(module, kStageAll, folder);
  if (!stage.ok) return glue::Reply(module, Failure("git add 失败: " + stage.err));

  const GitCall listing = CallGitCmd(module, kListStaged, folder);
  if (listing.ok) {
    const std::vector<std::string> staged = NulSeparatedNames(listing.out);
    std::vector<std::string> marked;
    {
      py::gil_scoped_release unlocked;
      marked = MarkedFiles(probe->top, staged);
    }
    if (!marked.empty()) return RefuseMarked(module, probe->top, marked);
  }

  if (finish->kind == Finish::kMergeCommit) return CommitMerge(module, folder, finish->fragment);
  // A rebase, cherry-pick or revert goes on to its end instead of leaving a
  // plain commit and the operation half done.
  const GitCall next = CallGitCmd(module, finish->fragment, folder);
  if (next.ok) return Committed(module, next);
  // Keeping our side in every block can leave the step with no change at
  // all, and git will not continue with an empty step: it is dropped (as
  // git's own rebase drops it) and the operation goes on.
  if (StepLeftEmpty(module, folder)) {
    const GitCall skip = CallGitCmd(module, finish->skip, folder);
    if (skip.ok) return Committed(module, skip);
    return CommitFailed(module, Explanation(skip));
  }
  return CommitFailed(module, Explanation(next));
}

py::object GitMergeAbort(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  const std::optional<RepoProbe> probe = ProbeRepo(module, folder);
  const GitCall run =
      CallGitCmd(module, AbortFragment(probe ? probe->markers : OperationMarkers{}), folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["stdout"] = PyText(run.out);
  reply["stderr"] = PyText(run.err);
  return glue::Reply(module, reply);
}

py::object GitMergeState(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  const std::optional<RepoProbe> probe = ProbeRepo(module, folder);
  const std::optional<std::string> state = probe ? MergeStateName(probe->markers) : std::nullopt;
  std::vector<std::string> unmerged;
  if (state) unmerged = UnmergedPaths(module, folder).value_or(std::vector<std::string>{});
  py::dict reply;
  reply["state"] = state ? py::object(py::str(*state)) : py::object(py::none());
  reply["unmerged_count"] = unmerged.size();
  reply["unmerged_files"] = TextList(unmerged);
  return glue::Reply(module, reply);
}

}  // namespace

void DefineMergeRoutes(py::module_& module) {
  DefineHandler(module, "git_merge_complete", GitMergeComplete);
  DefineHandler(module, "git_merge_abort", GitMergeAbort);
  DefineHandler(module, "git_merge_state", GitMergeState);
}

}  // namespace quillon::git_bind
