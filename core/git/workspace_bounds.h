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
// outside the workspace: <requested>", "Folder inside .git is not
// allowed: <requested>", "Folder path is too long (at most 4095 bytes)"
// (git could not enter it) or, when resolving it needs more links than the
// system follows, "Folder path has too many symbolic links: <requested>".
Status CheckRequestedFolder(std::string_view workspace, std::string_view requested);

// The same for the canonical workspace `root` (RealPath's answer, which
// the caller keeps, so the root is not looked up again); where the
// requested folder resolves to goes into *target ("" for none named).
Status CheckRequestedFolderBelow(const std::string& root, std::string_view requested,
                                 std::string* target);

inline constexpr char kRepositoryOutside[] = "Repository is outside the workspace";

// True when the work tree's top folder `top` (as git prints it) lies inside
// the canonical `workspace`. A repository can name a work tree elsewhere
// (core.worktree): the routes that rewrite files refuse to act on it.
bool TopInsideWorkspace(std::string_view top, std::string_view workspace);

// The git arguments of the question where the repository is: a command
// that only reads HEAD, whose setup trace tells the place (RunLocated), with
// every path escaped, a line break included.
Args RepoPlaceProbeArgs();

// Where a runner that cannot read the trace asks instead (one rev-parse,
// in a form git 2.30 knows), and how that answer is read: the git folder
// absolute, the common one against `folder` when relative, the top of the
// work tree when git found one. nullopt when git found no repository (the
// run failed without output). A repository whose place cannot be read
// (output of another shape, a path with a line break) gets a place with
// empty paths, which lies nowhere.
Args RepoPlaceArgs();
std::optional<RepoPlace> ReadRepoPlace(const GitResult& run, std::string_view folder);

// Where git finds the repository for `folder`: nullopt when it finds none.
std::optional<RepoPlace> FindRepoPlace(Runner& runner, const std::string& folder);

// True when every path of `place` lies inside the canonical `workspace`,
// links resolved.
bool PlaceInside(const RepoPlace& place, std::string_view workspace);

// PlaceInside for the canonical workspace `root`: the paths git names
// below it are resolved from it on.
bool PlaceInsideRoot(const RepoPlace& place, const std::string& root);

// True when `folder` lies inside the git folder of `place`: git took a
// folder that looks like a repository's own folder for a bare repository
// (a cloned project can carry one, with its own configuration and hooks).
// Git 2.38 and later refuse that themselves (safe.bareRepository).
bool FoundAsBareRepository(const RepoPlace& place, std::string_view folder);

// False when no folder at or above `folder` (links resolved) holds an
// entry named HEAD: git takes a folder for a repository's own git folder
// (a bare repository it finds by standing in it) only when it holds HEAD, so
// git can then find none such, whatever it reads. True when one does, or a
// folder cannot be looked at. A few lstat calls, no git process.
// `canonical`: the folder is RealPath's answer already (not looked up again).
bool MayStandInGitFolder(std::string_view folder, bool canonical = false);

inline constexpr char kFoundBareRepository[] =
    "Cannot use the bare repository that holds this folder: git may use one only when it is "
    "named as one (safe.bareRepository is 'explicit')";

// Before a git route acts in `folder`: OK when git finds no repository
// there (git then reports that itself) or one whose work tree and git
// folders all lie inside `workspace`; otherwise permission denied with
// kRepositoryOutside, or an error kFoundBareRepository for a bare
// repository git found by standing in it. The discovery ceiling alone is
// not enough: a colon in the workspace's parent folder splits it, and a
// repository can name a work tree (core.worktree) or a git folder (a .git
// file) anywhere.
// Where git found the repository goes into *found when given (nullopt for
// none), so a flow that needs it asks git no second time.
Status CheckRepositoryInside(Runner& runner, const std::string& folder, std::string_view workspace,
                             std::optional<RepoPlace>* found = nullptr);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
