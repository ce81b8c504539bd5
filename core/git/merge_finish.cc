#include "core/git/merge_finish.h"

#include <algorithm>

#include "core/base/path_contain.h"
#include "core/git/conflict_markers.h"
#include "core/git/merge_state.h"
#include "core/git/repo_queries.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {
namespace {

constexpr std::size_t kNamesInError = 5;

// Stages the whole work tree (from its top, whatever the folder) except the
// run launcher's temporary sources and executables.
const Args kStageAll = {"add", "-A", "--", ":/", ":(top,exclude,glob)**/.quillon_tmp*"};
const Args kListStaged = {"diff", "--cached", "--name-only", "-z"};

struct Marked {
  std::vector<std::string> marked;     // all three marker strings found
  std::vector<std::string> unchecked;  // could not be searched to the end
};

// The staged names (relative to `top`) whose files hold all three marker
// strings, and those that could not be told. A file that cannot be told is
// never taken for one without markers: committing it could commit them.
Marked MarkedFiles(const std::string& top, const std::vector<std::string>& staged,
                   std::size_t scan_bytes) {
  Marked found;
  for (const std::string& name : staged) {
    switch (ScanForConflictMarkers(JoinPath(top, name), scan_bytes)) {
      case MarkerScan::kMarked:
        found.marked.push_back(name);
        break;
      case MarkerScan::kUnchecked:
        found.unchecked.push_back(name);
        break;
      case MarkerScan::kNoFile:
      case MarkerScan::kClean:
        break;
    }
  }
  return found;
}

std::string FirstNames(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < kNamesInError; ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  return joined;
}

MergeFinish RefuseMarked(Runner& runner, const std::string& top, Marked found,
                         std::size_t scan_bytes) {
  std::vector<std::string> marked = found.marked;
  marked.insert(marked.end(), found.unchecked.begin(), found.unchecked.end());
  // A file that was in conflict goes back to being unmerged, so it is
  // listed and resolvable again. Only a merge can be undone so (outside one
  // the command does nothing, and still succeeds): whatever is not unmerged
  // afterwards is unstaged, and the listing finds it by its markers.
  // ("./" keeps a name that begins with "-" from reading as an option;
  // literal pathspecs keep "[ab].txt" from matching "a.txt".)
  for (const std::string& name : marked)
    runner.Run({"update-index", "--unresolve", "./" + name}, top);
  const std::vector<std::string> unmerged =
      UnmergedPaths(runner, top).value_or(std::vector<std::string>{});
  for (const std::string& name : marked) {
    if (std::find(unmerged.begin(), unmerged.end(), name) != unmerged.end()) continue;
    runner.Run({"--literal-pathspecs", "reset", "HEAD", "--", name}, top);
  }
  MergeFinish finish;
  finish.kind = MergeFinish::Kind::kMarkersLeft;
  if (!found.marked.empty()) {
    finish.error = "以下文件仍有冲突标记未解决: " + FirstNames(found.marked);
  } else {
    finish.error = "Cannot search these files for conflict markers (larger than " +
                   std::to_string(scan_bytes) +
                   " bytes, or unreadable), nothing committed: " + FirstNames(found.unchecked);
  }
  finish.files_with_markers = std::move(found.marked);
  finish.files_unchecked = std::move(found.unchecked);
  return finish;
}

MergeFinish Refused(std::string error) {
  MergeFinish finish;
  finish.error = std::move(error);
  return finish;
}

MergeFinish CommitFailed(std::string error) {
  MergeFinish finish;
  finish.kind = MergeFinish::Kind::kCommitFailed;
  finish.error = std::move(error);
  return finish;
}

MergeFinish Committed(GitResult run) {
  MergeFinish finish;
  finish.kind = MergeFinish::Kind::kCommitted;
  finish.run = std::move(run);
  return finish;
}

// Nothing staged against HEAD and nothing unmerged.
bool StepLeftEmpty(Runner& runner, const std::string& folder) {
  const std::optional<std::vector<std::string>> unmerged = UnmergedPaths(runner, folder);
  return unmerged && unmerged->empty() && runner.Run({"diff", "--cached", "--quiet"}, folder).ok;
}

// Some of git's refusals to go on (am's "No changes") are on standard
// output only.
const std::string& Explanation(const GitResult& run) {
  return run.stderr_text.empty() ? run.stdout_text : run.stderr_text;
}

bool Mentions(const GitResult& run, const char* text) {
  return run.stderr_text.find(text) != std::string::npos;
}

MergeFinish CommitMerge(Runner& runner, const std::string& folder, const Args& finish_args) {
  GitResult commit = runner.Run(finish_args, folder);
  if (commit.ok) return Committed(std::move(commit));
  if (Mentions(commit, "nothing to commit") ||
      commit.stdout_text.find("nothing to commit") != std::string::npos) {
    MergeFinish finish = Committed(std::move(commit));
    finish.note = "nothing to commit";
    return finish;
  }
  if (Mentions(commit, "empty commit message") || Mentions(commit, "Aborting")) {
    GitResult retry = runner.Run({"commit", "-m", "Merge remote changes"}, folder);
    if (retry.ok) return Committed(std::move(retry));
    return CommitFailed(retry.stderr_text);
  }
  return CommitFailed(commit.stderr_text);
}

}  // namespace

MergeFinish CompleteMerge(Runner& runner, const std::string& folder, const std::string& workspace,
                          std::size_t scan_bytes) {
  const std::optional<RepoProbe> probe = ProbeRepo(runner, folder);
  if (probe && !TopInsideWorkspace(probe->top, workspace)) return Refused(kRepositoryOutside);
  const std::optional<FinishStep> step = probe ? FinishArgs(probe->markers) : std::nullopt;
  // Without an operation in progress there is nothing to complete; a commit
  // here would pass off whatever happens to be staged as a merge.
  if (!step) return Refused("没有正在进行的合并");

  const GitResult stage = runner.Run(kStageAll, folder);
  if (!stage.ok) return Refused("git add 失败: " + stage.stderr_text);

  const GitResult listing = runner.Run(kListStaged, folder);
  if (listing.ok) {
    Marked found = MarkedFiles(probe->top, NulSeparatedNames(listing.stdout_text), scan_bytes);
    if (!found.marked.empty() || !found.unchecked.empty()) {
      return RefuseMarked(runner, probe->top, std::move(found), scan_bytes);
    }
  }

  if (step->kind == Finish::kMergeCommit) return CommitMerge(runner, folder, step->finish);
  // A rebase, cherry-pick or revert goes on to its end instead of leaving a
  // plain commit and the operation half done.
  GitResult next = runner.Run(step->finish, folder);
  if (next.ok) return Committed(std::move(next));
  // Keeping our side in every block can leave the step with no change at
  // all, and git will not continue with an empty step: it is dropped (as
  // git's own rebase drops it) and the operation goes on.
  if (StepLeftEmpty(runner, folder)) {
    GitResult skip = runner.Run(step->skip, folder);
    if (skip.ok) return Committed(std::move(skip));
    return CommitFailed(Explanation(skip));
  }
  return CommitFailed(Explanation(next));
}

GitResult AbortMerge(Runner& runner, const std::string& folder) {
  const std::optional<RepoProbe> probe = ProbeRepo(runner, folder);
  return runner.Run(AbortArgs(probe ? probe->markers : OperationMarkers{}), folder);
}

MergeState ReadMergeState(Runner& runner, const std::string& folder) {
  MergeState state;
  const std::optional<RepoProbe> probe = ProbeRepo(runner, folder);
  state.state = probe ? MergeStateName(probe->markers) : std::nullopt;
  if (state.state)
    state.unmerged = UnmergedPaths(runner, folder).value_or(std::vector<std::string>{});
  return state;
}

}  // namespace quillon::git
