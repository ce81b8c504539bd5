// Finishing or giving up the merge, rebase, cherry-pick or revert in
// progress, and reporting it: the flows behind POST /api/git/merge-complete,
// POST /api/git/merge-abort and GET /api/git/merge-state.
//
// Safety: nothing is committed while no operation is in progress or while
// a staged file still holds conflict markers, or may hold them because it
// could not be searched to its end within kMarkerScanBytes (such a file is
// put back into the unmerged state, or unstaged).
#ifndef QUILLON_CORE_GIT_MERGE_FINISH_H_
#define QUILLON_CORE_GIT_MERGE_FINISH_H_

#include <optional>
#include <string>
#include <vector>

#include "core/git/conflict_files.h"
#include "core/git/git_runner.h"

namespace quillon::git {

struct MergeFinish {
  enum class Kind {
    kRefused,       // `error` says why (nothing in progress, staging failed)
    kMarkersLeft,   // `error` names the first files; `files_with_markers` and
                    // `files_unchecked` all
    kCommitFailed,  // `error` is git's explanation
    kCommitted,     // `run` is git's run; `note` set when there was nothing to commit
  } kind = Kind::kRefused;
  std::string error;
  std::vector<std::string> files_with_markers;
  // Files that could not be searched to their end (larger than the search
  // budget, or unreadable): refused as if marked.
  std::vector<std::string> files_unchecked;
  GitResult run;
  std::string note;
};

// Refused ("Repository is outside the workspace") when the work tree lies
// outside `workspace`. Each staged file is searched for markers up to
// `scan_bytes`.
MergeFinish CompleteMerge(Runner& runner, const std::string& folder, const std::string& workspace,
                          std::size_t scan_bytes = kMarkerScanBytes);

// The abort that fits the operation in progress ("merge --abort" when git
// cannot tell).
GitResult AbortMerge(Runner& runner, const std::string& folder);

struct MergeState {
  std::optional<std::string> state;  // nullopt: nothing in progress
  std::vector<std::string> unmerged;
};

MergeState ReadMergeState(Runner& runner, const std::string& folder);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_MERGE_FINISH_H_
