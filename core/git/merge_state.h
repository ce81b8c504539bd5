// Which operation (merge, rebase, cherry-pick, revert) a repository is in
// the middle of, told by git's own state files, and the git command lines
// that abort or finish it. The state files are located by asking git
// ("rev-parse --git-path"), so a request folder below the top of the work
// tree and a linked worktree (whose .git is a file) are read correctly.
#ifndef QUILLON_CORE_GIT_MERGE_STATE_H_
#define QUILLON_CORE_GIT_MERGE_STATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/git_runner.h"

namespace quillon::git {

struct OperationMarkers {
  bool merge_head = false;        // MERGE_HEAD, a regular file
  bool rebase_merge = false;      // rebase-merge/, a folder
  bool rebase_apply = false;      // rebase-apply/, a folder
  bool cherry_pick_head = false;  // CHERRY_PICK_HEAD, a regular file
  bool revert_head = false;       // REVERT_HEAD, a regular file
};

struct RepoProbe {
  std::string top;  // the work tree's top folder, as git prints it
  OperationMarkers markers;
};

// The git arguments whose output ReadRepoProbe reads.
Args RepoProbeArgs();

// Reads the probe's standard output; `folder` is where git ran (relative
// state paths are relative to it). Looks at the file system for each state
// path. nullopt when the output does not have the expected lines.
std::optional<RepoProbe> ReadRepoProbe(std::string_view out, std::string_view folder);

// "rebase-interactive", "rebase", "merge", "cherry-pick", "revert" (in that
// priority), or nullopt when nothing is in progress.
std::optional<std::string> MergeStateName(const OperationMarkers& markers);

// The commit being applied by the rebase, cherry-pick or revert in
// progress ("REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", ranked like
// MergeStateName); nullopt for a plain merge or nothing in progress.
std::optional<std::string> StepCommitRef(const OperationMarkers& markers);

// The abort for the operation in progress; "merge --abort" when the rebase,
// cherry-pick and revert markers are all absent.
Args AbortArgs(const OperationMarkers& markers);

// What finishes the operation once its conflicts are staged: a commit with
// git's prepared message for a merge, "--continue" (no editor) for the
// others. Ranked like AbortArgs. nullopt when nothing is in progress.
// `skip` drops the current step of a rebase, cherry-pick or revert, for when
// its resolution left no change to commit (empty for a merge).
enum class Finish { kMergeCommit, kContinue };
struct FinishStep {
  Finish kind;
  Args finish;
  Args skip;
};
std::optional<FinishStep> FinishArgs(const OperationMarkers& markers);

// The names of a "-z" listing (NUL-terminated entries), empty ones dropped.
std::vector<std::string> NulSeparatedNames(std::string_view out);

// The unmerged paths ("UU", "AA", "DU", "UD") of "status --porcelain -z".
std::vector<std::string> UnmergedFromStatusZ(std::string_view out);

// The paths of "status --porcelain -z" changed in the work tree against the
// index ("?M", unmerged entries excluded).
std::vector<std::string> WorkTreeChangedFromStatusZ(std::string_view out);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_MERGE_STATE_H_
