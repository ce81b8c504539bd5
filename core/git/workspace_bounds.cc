#include "core/git/workspace_bounds.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {

bool HasGitComponent(std::string_view path) {
  for (std::string_view part : text::SplitOn(path, '/')) {
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't') {
      return true;
    }
  }
  return false;
}

bool TopInsideWorkspace(std::string_view top, std::string_view workspace) {
  return IsWithin(RealPath(workspace), RealPath(top));
}

Args RepoPlaceProbeArgs() { return {"symbolic-ref", "-q", "HEAD"}; }

Args RepoPlaceArgs() {
  return {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"};
}

std::optional<RepoPlace> ReadRepoPlace(const GitResult& run, std::string_view folder) {
  // git prints each path on a line of its own as it goes, so a repository
  // without a work tree still shows its git folders before the failure.
  if (!run.ok && run.stdout_text.empty()) return std::nullopt;
  std::string_view out = run.stdout_text;
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  const std::vector<std::string_view> lines = text::SplitOn(out, '\n');
  RepoPlace place;
  const size_t want = run.ok ? 3 : 2;
  if (lines.size() != want) return place;
  for (const std::string_view line : lines) {
    if (line.empty()) return place;
  }
  if (lines[0].front() != '/' || (run.ok && lines[2].front() != '/')) return place;
  place.git_dir = std::string(lines[0]);
  place.common_dir = JoinPath(RealPath(folder), lines[1]);
  if (run.ok) place.top = std::string(lines[2]);
  return place;
}

std::optional<RepoPlace> FindRepoPlace(Runner& runner, const std::string& folder) {
  LocatedRun probe = runner.RunLocated(RepoPlaceProbeArgs(), folder);
  if (probe.told) return std::move(probe.place);
  return ReadRepoPlace(runner.Run(RepoPlaceArgs(), folder), folder);
}

bool PlaceInside(const RepoPlace& place, std::string_view workspace) {
  return PlaceInsideRoot(place, RealPath(workspace));
}

bool FoundAsBareRepository(const RepoPlace& place, std::string_view folder) {
  return !place.git_dir.empty() && IsWithin(RealPath(place.git_dir), RealPath(folder));
}

bool MayStandInGitFolder(std::string_view folder, bool canonical) {
  std::string at = canonical ? std::string(folder) : RealPath(folder);
  if (at.empty() || at.front() != '/') return true;
  for (;;) {
    struct stat st {};
    if (lstat(JoinPath(at, "HEAD").c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (at == "/") return false;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

Status CheckRepositoryInside(Runner& runner, const std::string& folder, std::string_view workspace,
                             std::optional<RepoPlace>* found) {
  const std::optional<RepoPlace> place = FindRepoPlace(runner, folder);
  if (found) *found = place;
  if (!place) return Status::OK();
  if (!PlaceInside(*place, workspace)) return Status::PermissionDenied(kRepositoryOutside);
  if (FoundAsBareRepository(*place, folder)) return Status::Error(kFoundBareRepository);
  return Status::OK();
}

Status CheckRequestedFolder(std::string_view workspace, std::string_view requested) {
  std::string target;
  return CheckRequestedFolderBelow(RealPath(workspace), requested, &target);
}

Status CheckRequestedFolderBelow(const std::string& root, std::string_view requested,
                                 std::string* target) {
  const std::string_view rel = text::StripCSpace(requested);
  target->clear();
  if (rel.empty()) return Status::OK();
  auto too_long = [] {
    return Status::InvalidArgument("Folder path is too long (at most " +
                                   std::to_string(kFolderPathBytesLimit - 1) + " bytes)");
  };
  if (rel.size() >= kFolderPathBytesLimit) return too_long();
  if (!ConfinedJoinBelow(root, rel, target)) {
    target->clear();
    if (root.empty() || NeedsTooManyLinks(root, rel)) {
      return Status::InvalidArgument("Folder path has too many symbolic links: " +
                                     std::string(requested));
    }
    return Status::InvalidArgument("Folder is outside the workspace: " + std::string(requested));
  }
  if (HasGitComponent(rel) || HasGitComponent(std::string_view(*target).substr(root.size()))) {
    target->clear();
    return Status::InvalidArgument("Folder inside .git is not allowed: " + std::string(requested));
  }
  if (target->size() >= kFolderPathBytesLimit) {
    target->clear();
    return too_long();
  }
  return Status::OK();
}

bool PlaceInsideRoot(const RepoPlace& place, const std::string& root) {
  if (root.empty() || place.git_dir.empty() || place.common_dir.empty()) return false;
  for (const std::string* path : {&place.git_dir, &place.common_dir, &place.top}) {
    if (path == &place.top && path->empty()) continue;
    if (path == &place.common_dir && *path == place.git_dir) continue;
    std::string real;
    // A path git names below the root is resolved from the root on; any
    // other from the top (it may lead back inside through a link).
    if (IsWithin(root, *path)) {
      std::string_view below = std::string_view(*path).substr(root.size());
      while (!below.empty() && below.front() == '/') below.remove_prefix(1);
      if (!ConfinedJoinBelow(root, below, &real)) return false;
    } else if (!IsWithin(root, RealPath(*path))) {
      return false;
    }
  }
  return true;
}

}  // namespace quillon::git
