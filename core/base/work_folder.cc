#include "core/base/work_folder.h"
#include "core/base/strings.h"

#include <sys/stat.h>

#include "core/base/path_contain.h"

namespace quillon {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ResolveWorkFolder(const WorkFolderRequest& request) {
  const std::string_view rel = text::StripCSpace(request.requested);
  std::string target;
  if (!rel.empty() && ConfinedJoin(request.base, rel, &target)) return target;
  if (!request.project.empty() && ConfinedJoin(request.base, request.project, &target) &&
      IsFolder(target)) {
    return target;
  }
  return request.base;
}

std::string ResolveWorkFolderBelow(const std::string& root, const WorkFolderRequest& request) {
  const std::string_view rel = text::StripCSpace(request.requested);
  std::string target;
  if (!rel.empty() && ConfinedJoinBelow(root, rel, &target)) return target;
  if (!request.project.empty() && ConfinedJoinBelow(root, request.project, &target) &&
      IsFolder(target)) {
    return target;
  }
  return request.base;
}

}  // namespace quillon
