// Shared declarations of the routes.host_console binding: the route
// handlers (each answers the current request given the module) and the
// small helpers they share.
#ifndef QUILLON_BINDINGS_HOST_CONSOLE_CONSOLE_MODULE_H_
#define QUILLON_BINDINGS_HOST_CONSOLE_CONSOLE_MODULE_H_

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/common/host_config.h"

namespace quillon::console_bind {

namespace py = pybind11;

// Handlers.
py::object HealthCheck(py::handle module);
py::object GetConfig(py::handle module);
py::object UpdateConfig(py::handle module);
py::object ServerStatus(py::handle module);
py::object ServerRestart(py::handle module);
py::object ServerLogs(py::handle module);
py::object ServerLogsStream(py::handle module);
py::object SystemInfo(py::handle module);
py::object PlatformInfo(py::handle module);

// Makes the live log's body loop (module attribute _log_stream_next), at load.
void DefineLogStream(py::module_& module);

// The host module `utils`, for the names the handlers take anew each time
// they run (the host may replace them after we loaded).
py::module_ Utils();

// The host configuration through `load_config` (taken from utils when the
// handler runs), with the WORKSPACE bound at load as its default
// workspace; an unreadable one fails the request.
glue::HostConfig ReadConfig(py::handle module, py::handle load_config);

// os.path.join(dir, name) for the module's path bindings.
std::string JoinHostPath(py::handle dir, const char* name);

// str(value) with secrets masked (see RedactLogLine); lone surrogates in
// the text pass through unchanged.
py::str RedactedText(py::handle value);

}  // namespace quillon::console_bind

#endif  // QUILLON_BINDINGS_HOST_CONSOLE_CONSOLE_MODULE_H_
