// GET /api/venv/list and POST /api/venv/activate: the environments found in
// the effective base, the stale check of the stored one, and making a
// folder the active environment.
//
// Safety contract: activation accepts only a canonical folder inside the
// workspace (and inside the open project when one is open) that is one of
// the five kinds, and refuses anything else (an invalid argument), a
// missing or unreadable folder included. The list empties `venv_path` only when the
// stored value is still the one it judged stale, and keeps a go, rust or
// c_cpp project folder stored by creation or activation.
#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/venv/venv_flows.h"
#include "core/venv/venv_paths.h"

namespace quillon::venv {
namespace {

// Inside the project folder (or the folder itself), by canonical text.
bool InsideFolder(const std::string& folder, const std::string& target, bool windows) {
  return PathsSame(target, folder, windows) || target.rfind(folder + "/", 0) == 0;
}

}  // namespace

Result<Json> ListEnvironments(const HostView& host, Seams& seams) {
  const std::string base = EffectiveBase(host.workspace, host.project);
  std::vector<ScanEntry> entries = ScanVenvDirs(base);
  const std::string type = DetectProjectType(base);
  Json venvs = Json::array();
  for (const ScanEntry& e : entries) {
    // A request names a folder in UTF-8 text only: a name that is not
    // UTF-8 would be listed in a spelling that activates nothing.
    if (DecodeUtf8Lossy(e.path) != e.path) continue;
    venvs.push_back(Json{{"path", e.path}, {"full_path", e.full_path}, {"name", e.name}});
  }
  if (type == "node") {
    const std::string modules = JoinPath(base, "node_modules");
    if (IsDirectory(modules)) {
      const std::string real = RealPath(modules);
      bool listed = false;
      for (const ScanEntry& e : entries) {
        if (PathsSame(e.full_path, real, host.windows)) {
          listed = true;
          break;
        }
      }
      if (!listed) {
        venvs.push_back(Json{{"path", "node_modules"},
                             {"full_path", real},
                             {"name", "node_modules"},
                             {"is_node", true}});
      }
    }
  }

  std::string current = host.venv_path;
  bool cleared = false;
  if (!current.empty()) {
    bool stale = !StillAnEnvironment(current, host.project_type);
    if (!stale && !host.project.empty()) {
      const std::string project = RealPath(JoinPath(host.workspace, host.project));
      stale = !InsideFolder(project, RealPath(current), host.windows);
    }
    if (stale) {
      Result<bool> done = seams.config.ClearVenvPath(current);
      if (!done.ok()) return Status::Error(done.status().message());
      if (*done) {
        current.clear();
        cleared = true;
      }
    }
  }
  // Marked after the stale check, by canonical paths, so a cleared value
  // marks nothing and a link to the active folder still marks it.
  const std::string current_real = current.empty() ? std::string() : RealPath(current);
  for (Json& entry : venvs) {
    const std::string full = entry["full_path"].get<std::string>();
    entry["active"] = !current.empty() && PathsSame(RealPath(full), current_real, host.windows);
  }
  return Json{{"venvs", venvs},
              {"current", current},
              {"cleared_stale", cleared},
              {"has_project", !host.project.empty()},
              {"project_type", type}};
}

Result<Json> ActivateEnvironment(const HostView& host, const std::string& path, Seams& seams) {
  if (path.empty()) return Status::InvalidArgument("Path required");
  if (path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("Invalid venv directory");
  }
  const std::string base = EffectiveBase(host.workspace, host.project);
  const std::string target = RealPath(JoinPath(base, path));
  if (!host.project.empty()) {
    const std::string project = RealPath(JoinPath(host.workspace, host.project));
    if (!InsideFolder(project, target, host.windows)) {
      return Status::InvalidArgument("只能激活当前项目目录内的虚拟环境");
    }
  }
  if (!IsWithin(RealPath(host.workspace), target)) {
    return Status::InvalidArgument("只能激活工作区内的虚拟环境");
  }
  const std::string kind = ActivationKind(target);
  if (kind.empty()) return Status::InvalidArgument("Invalid venv directory");
  const Status stored = seams.config.StoreEnvironment(target, kind);
  if (!stored.ok()) return Status::Error(stored.message());
  Json body{{"ok", true}, {"venv_path", target}};
  if (kind != "python") body["project_type"] = kind;
  return body;
}

}  // namespace quillon::venv
