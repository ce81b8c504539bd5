// Reading git's setup trace (GIT_TRACE_SETUP): where the git command that
// wrote it found the repository, told by that command itself, so a route
// that runs one git command learns it without starting another.
//
// Safety: the trace is outside text (paths a cloned repository names); it
// is read line by line with git's own escapes undone, and whatever does not
// have the expected shape gives a place with empty paths, which lies
// nowhere.
#ifndef QUILLON_CORE_GIT_SETUP_TRACE_H_
#define QUILLON_CORE_GIT_SETUP_TRACE_H_

#include <optional>
#include <string_view>

#include "core/git/git_runner.h"

namespace quillon::git {

// The place the trace's first setup block names: lines whose message is
// "setup: git_dir: ...", "setup: git_common_dir: ...", "setup: worktree:
// ..." and "setup: cwd: ..." (git escapes "\\", LF and CR in them as "\\\\",
// "\\n" and "\\r"); the git folders are taken against the cwd when relative,
// a worktree of "(null)" is none. The first value of each key counts: git
// writes its own block before any child it starts appends one. nullopt when
// the trace names no git folder (git found no repository).
std::optional<RepoPlace> ParseSetupTrace(std::string_view trace);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_SETUP_TRACE_H_
