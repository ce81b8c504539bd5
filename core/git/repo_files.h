// The check that a file named by a request is one of the repository's unmerged
// files (so a request can never rewrite anything else).
#ifndef QUILLON_CORE_GIT_REPO_FILES_H_
#define QUILLON_CORE_GIT_REPO_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

// The canonical path of `top`/`requested` when it is a regular file inside
// the canonical `top` and is the same file as one of `unmerged` (paths
// relative to `top`); nullopt otherwise.
std::optional<std::string> UnmergedFileTarget(std::string_view top, std::string_view requested,
                                              const std::vector<std::string>& unmerged);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REPO_FILES_H_
