#include "core/git/workspace_bounds.h"

#include <string>

#include "core/base/path_contain.h"

namespace quillon::git {

Status CheckRequestedFolder(std::string_view workspace, std::string_view requested) {
  const std::string_view rel = TrimBlanks(requested);
  if (rel.empty()) return Status::OK();
  std::string target;
  if (!ConfinedJoin(workspace, rel, &target)) {
    return Status::InvalidArgument("Folder is outside the workspace: " + std::string(requested));
  }
  return Status::OK();
}

}  // namespace quillon::git
