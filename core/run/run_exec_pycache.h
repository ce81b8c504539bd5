// Removing stale Python bytecode caches before a program runs, so edited
// sources are compiled afresh.
#ifndef QUILLON_CORE_RUN_RUN_EXEC_PYCACHE_H_
#define QUILLON_CORE_RUN_RUN_EXEC_PYCACHE_H_

#include <string>

namespace quillon::run {

// Deletes every "__pycache__" folder directly in `directory` and in its
// folders down to two levels below it (depth is counted in the path text
// after `directory`, so a trailing separator there reaches one level
// deeper). Dependency and environment folders (node_modules, .git, .venv,
// venv, env, site-packages, __pypackages__, .tox) are never entered and
// symbolic links are never followed or removed. Whatever cannot be listed
// or deleted is left as it is; nothing is reported.
void ClearPycache(const std::string& directory);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_RUN_EXEC_PYCACHE_H_
