// Staging, committing and deleting: the flows behind POST /api/git/add,
// /api/git/commit and /api/git/delete-file.
//
// Safety: paths stand behind "--" with literal pathspecs where a pattern
// would widen them, or reach git in a private file (the paths to stage and
// the commit message, which a command line has no room for); a deletion is
// confined to the work tree, never inside a ".git" folder, and reaches the
// disk only when git says for certain that the path is untracked.
#ifndef QUILLON_CORE_GIT_STAGING_H_
#define QUILLON_CORE_GIT_STAGING_H_

#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// Stages `paths`, or everything ("add -A") when there are none. The paths
// reach git in a private file, so any number of any length fits; invalid
// argument for a path holding a NUL (which would end it there).
Result<GitResult> StageFiles(Runner& runner, const std::string& folder,
                             const std::vector<std::string>& paths);

// Commits what is staged, the message handed to git in a private file.
// Invalid argument for an empty message ("Commit message required") or one
// holding a NUL, and, with git's explanation, when nothing is staged; a
// failed commit is a plain error with git's text or "Commit failed (exit
// code N)".
Status CommitStaged(Runner& runner, const std::string& folder, const std::string& message,
                    GitResult* run);

// Removes a file or folder: through git when tracked, from disk when not.
// Invalid argument when the path is empty, outside the folder, inside .git
// or refused by CheckArgumentText; not found when nothing is there; a plain error otherwise.
Status DeletePath(Runner& runner, const std::string& folder, const std::string& filepath);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_STAGING_H_
