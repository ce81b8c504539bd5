// Where git may act: the checks that keep the git routes inside the
// user's workspace, and out of git's own folders, when a request names a
// folder.
//
// Safety: a folder the request names explicitly is used only when it lies
// inside the workspace; otherwise the request is refused rather than served
// somewhere the caller did not name.
#ifndef QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
#define QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_

#include <string_view>

#include "core/base/status.h"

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

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
