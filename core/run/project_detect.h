// What kind of project a folder holds, judged from its top-level listing and
// a few fixed file names, and how Node projects run their package scripts.
// package.json is read here as bytes; parsing it is left to the caller.
#ifndef QUILLON_CORE_RUN_PROJECT_DETECT_H_
#define QUILLON_CORE_RUN_PROJECT_DETECT_H_

#include <optional>
#include <string>
#include <vector>

#include "core/base/file_io.h"

namespace quillon::run {

struct ProjectKind {
  std::string type = "unknown";                    // python node go rust java c_cpp shell unknown
  std::string label = "\xE6\x9C\xAA\xE7\x9F\xA5";  // 未知
  // The compiler id; empty means the host's default interpreter.
  std::string compiler;
  std::vector<std::string> entry_files;
  bool has_node = false;     // a python project that also has package.json
  std::string build_system;  // c_cpp only: cmake, make or direct
  // node only: the bytes of package.json (nullopt when it could not be
  // read) and the candidate entry files that exist, in order.
  std::optional<std::string> package_json;
  std::vector<std::string> node_candidates;
  // The folder could be listed once but not a second time (shell check).
  bool relist_failed = false;
};

ProjectKind DetectProjectKind(const std::string& project_dir);

enum class PackageManager { kNpm, kYarn, kPnpm };

// yarn.lock, then pnpm-lock.yaml (regular files only); npm otherwise.
PackageManager ChoosePackageManager(const std::string& folder);

// "npm install", "yarn install --production", "pnpm install --prod", ...
std::string InstallCommand(PackageManager manager, bool production);

// The command that runs one package script; `quoted_name` is already one
// shell operand, `args` (trimmed) is appended as written.
std::string ScriptCommand(PackageManager manager, const std::string& name,
                          const std::string& quoted_name, const std::string& args);

}  // namespace quillon::run

#endif  // QUILLON_CORE_RUN_PROJECT_DETECT_H_
