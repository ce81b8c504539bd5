// Which folders the run routes work in, from the host configuration.
// Safety contract: a project name from the configuration is only used when
// it stays inside the workspace; otherwise the workspace itself is used.
#include "bindings/common/python_gate.h"
#include "bindings/run/run_internal.h"
#include "core/base/path_contain.h"
#include "core/base/work_folder.h"

namespace quillon::run_bind {

glue::HostConfig ReadConfig(py::handle module) {
  return glue::ReadHostConfig(module, glue::Unreadable::kRaise);
}

std::string LaunchFolder(const glue::HostConfig& config) {
  WorkFolderRequest request;
  request.base = config.workspace;
  request.project = config.project;
  glue::GilReleased unlocked;
  return ResolveWorkFolder(request);
}

std::string ProjectFolder(const glue::HostConfig& config) {
  if (config.project.empty()) return config.workspace;
  std::string target;
  glue::GilReleased unlocked;
  return ConfinedJoin(config.workspace, config.project, &target) ? target : config.workspace;
}

}  // namespace quillon::run_bind
