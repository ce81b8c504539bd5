// routes.run: the Run button's blueprint. Loading binds the host's names,
// creates the module state and its functions, and registers the routes of
// the table below in its order. Apart from reading QUILLON_PORT it has no
// effect outside the module.
#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {
namespace {

// The route table, in registration order: method, rule, endpoint, handler,
// wrapped by the host's handle_error.
const glue::Route kRoutes[] = {
    {"GET", "/api/run/detect", "detect_project", DetectProject, true},
    {"POST", "/api/run/npm-install", "run_npm_install", RunNpmInstall, true},
    {"POST", "/api/run/npm-script", "run_npm_script", RunNpmScript, true},
    {"POST", "/api/run/execute", "execute_code", ExecuteCode, true},
    {"POST", "/api/run/shell", "execute_shell", ExecuteShell, true},
    {"POST", "/api/run/stop", "stop_execution", StopExecution, true},
    {"POST", "/api/run/kill-port", "kill_port", KillPort, true},
    {"GET", "/api/run/processes", "list_processes", ListProcesses, true},
    {"GET", "/api/run/output", "get_output", GetOutput, true},
    {"GET", "/api/run/output/stream", "stream_output", StreamOutput, false},
    {"GET", "/api/run/config", "get_run_config", GetRunConfig, true},
    {"POST", "/api/run/config", "set_run_config", SetRunConfig, true},
};

}  // namespace

void Load(py::module_& module) {
  module.doc() = "\nQuillon - Execution / Run API routes.\n";
  glue::BindFlask(module, /*with_response=*/true);
  glue::BindFromUtils(
      module, {"handle_error", "load_config", "WORKSPACE", "shlex_quote", "run_process",
               "stop_process", "running_processes", "process_outputs", "_verify_process_state",
               "IS_WINDOWS", "get_default_compiler", "get_file_type"});
  glue::MakeBlueprint(module, "run");
  module.attr("_IDE_PORT") = IdePortFromEnvironment(/*announce=*/true);
  module.attr("_port_retry_tried") = py::set();
  module.attr("_RUN_FILE_CONFIG") = py::dict();
  module.attr("_RUN_FILE_CONFIG_LOCK") = py::module_::import("threading").attr("Lock")();
  module.attr("_RUN_FILE_CONFIG_PATH") = py::module_::import("os").attr("path").attr("join")(
      py::module_::import("os").attr("path").attr("expanduser")("~"), ".quillon",
      "run_config.json");
  DefineTimers(module);
  DefineBudgets(module);
  DefineProjectFunctions(module);
  DefinePortFunctions(module);
  DefinePortRetry(module);
  DefineOutputStream(module);
  DefineExecuteFunctions(module);
  DefineRunConfigFunctions(module);
  DefineProgramStart(module);
  glue::RegisterRoutes(module, kRoutes);
}

}  // namespace quillon::run_bind

PYBIND11_MODULE(run, m) { quillon::run_bind::Load(m); }
