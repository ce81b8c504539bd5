#include "core/git/workspace_bounds.h"

#include <string>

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

Status CheckRequestedFolder(std::string_view workspace, std::string_view requested) {
  const std::string_view rel = text::StripCSpace(requested);
  if (rel.empty()) return Status::OK();
  std::string target;
  if (!ConfinedJoin(workspace, rel, &target)) {
    return Status::InvalidArgument("Folder is outside the workspace: " + std::string(requested));
  }
  const std::string root = RealPath(workspace);
  if (HasGitComponent(rel) || HasGitComponent(std::string_view(target).substr(root.size()))) {
    return Status::InvalidArgument("Folder inside .git is not allowed: " + std::string(requested));
  }
  return Status::OK();
}

}  // namespace quillon::git
