// Reading and rewriting work-tree files for the conflict routes, and the
// check that a file named by a request is one of the repository's unmerged
// files (so a request can never rewrite anything else).
#ifndef QUILLON_CORE_REPO_FILES_H_
#define QUILLON_CORE_REPO_FILES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace quillon {

// True when `path` is a regular file, following symbolic links.
bool IsRegularFile(const std::string& path);

// The whole file. On failure *error_number holds errno (when given).
Status ReadWholeFile(const std::string& path, std::string* bytes, int* error_number = nullptr);

// Truncates and writes the file in place (keeping its inode and mode).
Status WriteWholeFile(const std::string& path, std::string_view bytes);

// The canonical path of `top`/`requested` when it is a regular file inside
// the canonical `top` and is the same file as one of `unmerged` (paths
// relative to `top`); nullopt otherwise.
std::optional<std::string> UnmergedFileTarget(std::string_view top, std::string_view requested,
                                              const std::vector<std::string>& unmerged);

}  // namespace quillon

#endif  // QUILLON_CORE_REPO_FILES_H_
