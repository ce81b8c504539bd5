// Helpers shared by the run module's execution, project, process and
// configuration binding files.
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

// What a launch started: the registry id and the occupants it freed.
struct Launch {
  py::object proc_id;
  py::list killed;
};

// The launch sequence that the code, shell and npm-script routes share,
// once the command line is settled: free the detected ports (waiting 0.5 s
// afterwards, always or only when something was killed), start `cmd` through
// `run_process` in `base`, and arm the one-time port-conflict retry.
Launch StartWithPorts(py::handle module, const py::str& cmd, const py::str& base,
                      const py::set& detected, bool wait_always);

// The reply's optional tail: `detected_ports` (ascending) and `killed_ports`,
// each only when not empty.
void AddPortTail(py::dict& reply, const py::set& detected, const py::list& killed);

// The request's JSON object (read strictly); anything else raises.
py::dict JsonObjectBody(py::handle module);

// Defines `stream_output` (GET /api/run/output/stream); called by DefineProcessRoutes.
void DefineStreamRoute(py::module_& module);

}  // namespace quillon::run_bind

#endif  // QUILLON_BINDINGS_RUN_EXEC_INTERNAL_H_
