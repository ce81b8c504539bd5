#include <chrono>
#include <thread>

#include "bindings/common/flask_glue.h"
#include "bindings/run/exec_internal.h"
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
  return py::str(base).cast<std::string>();
}

std::string LaunchFolder(py::handle module, const py::dict& config) {
  WorkFolderRequest request;
  request.base = WorkspaceOf(module, config);
  py::object project = config.attr("get")("project");
  if (glue::Truthy(project)) request.project = py::str(project).cast<std::string>();
  py::gil_scoped_release unlocked;
  return ResolveWorkFolder(request);
}

std::string ProjectFolder(py::handle module, const py::dict& config) {
  const std::string workspace = WorkspaceOf(module, config);
  py::object project = config.attr("get")("project");
  if (!glue::Truthy(project)) return workspace;
  const std::string rel = py::str(project).cast<std::string>();
  std::string target;
  py::gil_scoped_release unlocked;
  return ConfinedJoin(workspace, rel, &target) ? target : workspace;
}

void SleepUnlocked(double seconds) {
  py::gil_scoped_release unlocked;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Launch StartWithPorts(py::handle module, const py::str& cmd, const py::str& base,
                      const py::set& detected, bool wait_always) {
  constexpr double kAfterKillWait = 0.5;
  Launch launch;
  if (py::len(detected) > 0) {
    launch.killed = py::list(module.attr("_kill_port_occupants")(detected));
    if (wait_always || py::len(launch.killed) > 0) SleepUnlocked(kAfterKillWait);
  }
  launch.proc_id = module.attr("run_process")(cmd, py::arg("cwd") = base);
  if (py::len(detected) > 0) {
    module.attr("_schedule_port_error_retry")(launch.proc_id, cmd, base, detected);
  }
  return launch;
}

void AddPortTail(py::dict& reply, const py::set& detected, const py::list& killed) {
  if (py::len(detected) > 0) {
    reply["detected_ports"] = py::module_::import("builtins").attr("sorted")(detected);
  }
  if (py::len(killed) > 0) reply["killed_ports"] = killed;
}

py::dict JsonObjectBody(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  if (!py::isinstance<py::dict>(body)) throw py::type_error("the request body must be a JSON object");
  return body.cast<py::dict>();
}

}  // namespace quillon::run_bind
