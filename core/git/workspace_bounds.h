// Where git may act: the checks that keep the git routes inside the
// user's workspace, and out of git's own folders, when a request names a
// folder, and the check that the repository git finds there lies inside
// the workspace too.
//
// Safety: a folder the request names explicitly is used only when it lies
// inside the workspace; otherwise the request is refused rather than served
// somewhere the caller did not name. A repository found outside the
// workspace (or one whose place cannot be read) is refused before any git
// command acts on it.
#ifndef QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
#define QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// True when a component of `path` (split at '/') is ".git" in any letter
// case: git's own folder, where repository content must never be placed.
bool HasGitComponent(std::string_view path);

// OK for a blank `requested` (none named) or one that, trimmed and joined
// to `workspace`, stays inside it and outside any .git folder (as written
// and once links are resolved); otherwise invalid argument "Folder is
// outside the workspace: <requested>" or "Folder inside .git is not
// allowed: <requested>".
Status CheckRequestedFolder(std::string_view workspace, std::string_view requested);

inline constexpr char kRepositoryOutside[] = "Repository is outside the workspace";

// True when the work tree's top folder `top` (as git prints it) lies inside
// the canonical `workspace`. A repository can name a work tree elsewhere
// (core.worktree): the routes that rewrite files refuse to act on it.
bool TopInsideWorkspace(std::string_view top, std::string_view workspace);

// The git arguments that ask where the repository is (one rev-parse).
Args RepoPlaceArgs();

// Reads their result. nullopt when git found no repository (the run failed
// without output). A repository whose place cannot be read (output of
// another shape) gets a place with empty paths, which lies nowhere.
std::optional<RepoPlace> ReadRepoPlace(const GitResult& run);

// True when every path of `place` lies inside the canonical `workspace`,
// links resolved.
bool PlaceInside(const RepoPlace& place, std::string_view workspace);

// Before a git route acts in `folder`: OK when git finds no repository
// there (git then reports that itself) or one whose work tree and git
// folders all lie inside `workspace`; otherwise permission denied with
// kRepositoryOutside. The discovery ceiling alone is not enough: a colon in
// the workspace's parent folder splits it, and a repository can name a
// work tree (core.worktree) or a git folder (a .git file) anywhere.
Status CheckRepositoryInside(Runner& runner, const std::string& folder, std::string_view workspace);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
