// Pieces of the routes.run extension module, shared by its binding files.
#ifndef QUILLON_BINDINGS_RUN_RUN_MODULE_H_
#define QUILLON_BINDINGS_RUN_RUN_MODULE_H_

#include <pybind11/pybind11.h>

#include "bindings/common/flask_glue.h"

namespace quillon::run_bind {

namespace py = pybind11;
using glue::DefineHandler;
using glue::ErrorReply;
using glue::Handler;
using glue::Quote;

// Each family defines its functions as module attributes named as in the
// route table (module.cc), which then registers the routes whose handlers
// exist.
void DefineProjectRoutes(py::module_& module);    // _detect_project_type, detect_project,
                                                  // run_npm_install, run_npm_script
void DefinePortFunctions(py::module_& module);    // _extract_ports_from_code,
                                                  // _scan_project_for_ports,
                                                  // _kill_port_occupants,
                                                  // _schedule_port_error_retry, kill_port
void DefineExecuteRoutes(py::module_& module);    // _clear_pycache, _get_temp_file_ext,
                                                  // _build_compile_and_run_cmd,
                                                  // execute_code, execute_shell
void DefineProcessRoutes(py::module_& module);    // stop_execution, list_processes,
                                                  // get_output, stream_output
void DefineRunConfigRoutes(py::module_& module);  // _get_run_config_key,
                                                  // _load_run_file_config,
                                                  // _save_run_file_config,
                                                  // get_run_config, set_run_config

}  // namespace quillon::run_bind

#endif  // QUILLON_BINDINGS_RUN_RUN_MODULE_H_
