// The small questions the git flows ask a repository (its current branch,
// the top of its work tree, the operation in progress, its unmerged files)
// and the checks they share on names taken from a request.
//
// Safety: every question goes through a Runner with whole arguments; a
// request value that git could read as an option is refused before any run.
#ifndef QUILLON_CORE_GIT_REPO_QUERIES_H_
#define QUILLON_CORE_GIT_REPO_QUERIES_H_

#include <optional>
#include <string>
#include <vector>

#include "core/git/git_runner.h"
#include "core/git/merge_state.h"

namespace quillon::git {

// The current branch ("rev-parse --abbrev-ref HEAD", trimmed), or "" when
// git cannot tell.
std::string CurrentBranch(Runner& runner, const std::string& folder);

// The top folder of the work tree containing `folder`, or nullopt.
std::optional<std::string> WorkTreeTop(Runner& runner, const std::string& folder);

// Which operation is in progress; nullopt when git cannot tell (not a work
// tree, git failed).
std::optional<RepoProbe> ProbeRepo(Runner& runner, const std::string& folder);

// The paths git counts as unmerged, relative to the top folder, unescaped;
// nullopt when the listing failed.
std::optional<std::vector<std::string>> UnmergedPaths(Runner& runner, const std::string& folder);

// Git reads a leading "-" as an option where a name is expected: such a
// name is refused with "Invalid <what> name: <name>".
std::optional<std::string> OptionLikeName(const std::string& name, const char* what);

// The error text of a failed run: stderr, else stdout, trimmed, with
// credentials in URLs masked; `fallback` when both are blank.
std::string FailureText(const GitResult& run, const std::string& fallback);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REPO_QUERIES_H_
