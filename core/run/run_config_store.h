// The run configuration file's safe writes: replacing it atomically, and
// keeping a copy that cannot be parsed aside instead of overwriting it.
#ifndef QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_
#define QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_

#include <string>

#include "core/base/status.h"

namespace quillon::run {

// Writes `bytes` to a new file beside `path` and renames it over `path`, so
// readers see the old content or the new, never a torn one. Missing parent
// folders are created; an existing file's permission bits are kept (0644
// for a new one). A symbolic link is written through: its target is
// replaced the same way and the link stays. A read-only file (no write bit)
// is not replaced: "[Errno 13] Permission denied: '<path>'".
Status WriteFileAtomically(const std::string& path, const std::string& bytes);

// Renames `path` to "<path>.corrupt-<UTC time>" (with "-N" added when that
// name is taken) and stores the new name in *aside.
Status SetFileAside(const std::string& path, std::string* aside);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_RUN_CONFIG_STORE_H_
