// routes.host_console: the server panel's blueprint (health, configuration,
// status, restart, log tail and live log, platform facts). Loading binds the
// host's names, creates `bp`, records the start time and registers the nine
// routes in the order of the table below; it starts nothing, opens no file
// and no connection.
//
// Safety contract: a host `utils` without one of the eleven names bound here
// fails the import as a whole (no half-registered blueprint). Every handler
// reads its whole request before any effect, never lets a C++ exception
// out, and releases the GIL around its blocking work.
#include <pybind11/pybind11.h>

#include <span>

#include "bindings/common/flask_glue.h"
#include "bindings/common/text.h"
#include "bindings/host_console/console_module.h"
#include "core/console/log_redact.h"

namespace quillon::console_bind {

py::module_ Utils() { return py::module_::import("utils"); }

glue::HostConfig ReadConfig(py::handle module, py::handle load_config) {
  return glue::ReadHostConfig(load_config, module.attr("WORKSPACE"), glue::Unreadable::kRaise);
}

std::string JoinHostPath(py::handle dir, const char* name) {
  return py::module_::import("os").attr("path").attr("join")(dir, name).cast<std::string>();
}

py::str RedactedText(py::handle value) {
  return glue::StrKeepingSurrogates(
      console::RedactLogLine(glue::Utf8KeepingSurrogates(py::str(value))));
}

// The route table, at the end of this file.
std::span<const glue::Route> RouteTable();

void Load(py::module_& module) {
  module.doc() = "\nQuillon - server management routes.\n";
  glue::BindFlask(module, /*with_response=*/true);
  glue::BindFromUtils(module,
                      {"handle_error", "load_config", "WORKSPACE", "SERVER_DIR", "PORT", "HOST",
                       "CONFIG_DIR", "running_processes", "_log_buffer", "_log_lock", "log_write"});
  glue::MakeBlueprint(module, "host_console");
  module.attr("SERVER_START_TIME") = py::module_::import("time").attr("time")();
  module.attr("SERVER_VERSION") = "2.0.0";
  // Timers, read when used so tests can shorten them.
  module.attr("_RESTART_EXIT_DELAY") = 0.5;     // reply first, then end this process
  module.attr("_RESTART_SETTLE") = 0.5;         // a new server that ends within this failed
  module.attr("_RESTART_CHILD_GRACE") = 1.0;    // TERM to KILL for our children before the end
  module.attr("_LOG_STREAM_POLL") = 0.5;        // longest wait between looks at the log file
  module.attr("_LOG_STREAM_KEEPALIVE") = 15.0;  // quiet time before a keep-alive comment
  DefineLogStream(module);
  glue::RegisterRoutes(module, RouteTable());
}

}  // namespace quillon::console_bind

PYBIND11_MODULE(host_console, m) { quillon::console_bind::Load(m); }

namespace quillon::console_bind {

// The route table, in registration order.
std::span<const glue::Route> RouteTable() {
  static const glue::Route kRoutes[] = {
      {"GET", "/api/health", "health_check", HealthCheck, false},
      {"GET", "/api/config", "get_config", GetConfig, true},
      {"POST", "/api/config", "update_config", UpdateConfig, true},
      {"GET", "/api/server/status", "server_status", ServerStatus, true},
      {"POST", "/api/server/restart", "server_restart", ServerRestart, true},
      {"POST", "/api/server/logs", "server_logs", ServerLogs, true},
      {"GET", "/api/server/logs/stream", "server_logs_stream", ServerLogsStream, false},
      {"GET", "/api/system/info", "system_info", SystemInfo, false},
      {"GET", "/api/platform/info", "platform_info", PlatformInfo, true},
  };
  return kRoutes;
}

}  // namespace quillon::console_bind
