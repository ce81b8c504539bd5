// Which folders the run routes work in, from the host configuration.
// Safety contract: a project name from the configuration is only used when
// it stays inside the workspace; otherwise the workspace itself is used.
#include "bindings/common/python_gate.h"
#include "bindings/run/run_internal.h"
#include "core/base/path_contain.h"
#include "core/base/work_folder.h"

namespace quillon::run_bind {

py::dict LoadConfigStrict(py::handle module) {
  py::object config = module.attr("load_config")();
  if (py::isinstance<py::dict>(config)) return config.cast<py::dict>();
  return py::dict(config);
}

std::string WorkspaceOf(py::handle module, const py::dict& config) {
  py::object base = glue::ConfigGet(config, "workspace", module.attr("WORKSPACE"));
  return FsBytes(base);
}

std::string LaunchFolder(py::handle module, const py::dict& config) {
  WorkFolderRequest request;
  request.base = WorkspaceOf(module, config);
  py::object project = config.attr("get")("project");
  if (glue::Truthy(project)) request.project = FsBytes(project);
  glue::GilReleased unlocked;
  return ResolveWorkFolder(request);
}

std::string ProjectFolder(py::handle module, const py::dict& config) {
  const std::string workspace = WorkspaceOf(module, config);
  py::object project = config.attr("get")("project");
  if (!glue::Truthy(project)) return workspace;
  const std::string rel = FsBytes(project);
  std::string target;
  glue::GilReleased unlocked;
  return ConfinedJoin(workspace, rel, &target) ? target : workspace;
}

}  // namespace quillon::run_bind
