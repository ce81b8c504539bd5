// Helpers shared by the run module's execution, process and configuration
// binding files.
#ifndef QUILLON_BINDINGS_RUN_EXEC_INTERNAL_H_
#define QUILLON_BINDINGS_RUN_EXEC_INTERNAL_H_

#include <pybind11/pybind11.h>

#include <string>

namespace quillon::run_bind {

namespace py = pybind11;

// `load_config()` through the module's binding; its failure propagates.
py::dict LoadConfigStrict(py::handle module);

// The configuration's workspace (else the module's WORKSPACE) as text.
std::string WorkspaceOf(py::handle module, const py::dict& config);

// Where a launch runs: the open project's folder when it is a folder inside
// the workspace (canonical), else the workspace as configured.
std::string LaunchFolder(py::handle module, const py::dict& config);

// The open project's folder for project detection: the workspace joined
// with the project (canonical, whether or not it exists) when that stays
// inside the workspace, else the workspace as configured.
std::string ProjectFolder(py::handle module, const py::dict& config);

// Sleeps with the GIL released.
void SleepUnlocked(double seconds);

// The request's JSON object (read strictly); anything else raises.
py::dict JsonObjectBody(py::handle module);

// Defines `stream_output` (GET /api/run/output/stream); called by DefineProcessRoutes.
void DefineStreamRoute(py::module_& module);

}  // namespace quillon::run_bind

#endif  // QUILLON_BINDINGS_RUN_EXEC_INTERNAL_H_
