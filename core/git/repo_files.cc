#include "core/git/repo_files.h"
#include "core/base/strings.h"

#include "core/base/file_io.h"
#include "core/base/path_contain.h"

namespace quillon::git {

std::optional<std::string> UnmergedFileTarget(std::string_view top, std::string_view requested,
                                              const std::vector<std::string>& unmerged) {
  if (text::StripCSpace(requested).empty()) return std::nullopt;
  std::string target;
  if (!ConfinedJoin(top, requested, &target) || !IsRegularFile(target)) return std::nullopt;
  const std::string root = RealPath(top);
  for (const std::string& name : unmerged) {
    if (RealPath(JoinPath(root, name)) == target) return target;
  }
  return std::nullopt;
}

}  // namespace quillon::git
