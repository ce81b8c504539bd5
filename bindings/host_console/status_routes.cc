// The read-only routes: health, server status, system and platform facts.
//
// Safety contract: nothing here writes or changes state. The memory probe
// and `uname -a` run without the GIL, from argument vectors, with time
// limits; the listen-address and memory steps never fail the request.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "bindings/common/flask_glue.h"
#include "bindings/common/process_registry.h"
#include "bindings/common/request.h"
#include "bindings/host_console/console_module.h"
#include "core/base/decode.h"
#include "core/console/memory.h"
#include "core/proc/subprocess.h"

namespace quillon::console_bind {
namespace {

long long FloorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// (address, family, label) triples from the host; one fallback entry when
// anything about them fails.
py::list FallbackAddress(py::handle module) {
  py::dict entry;
  entry["address"] = module.attr("HOST");
  entry["family"] = "IPv4";
  entry["type"] = "unknown";
  py::list fallback;
  fallback.append(entry);
  return fallback;
}

py::list ListenAddresses(py::handle module, py::handle get_display_addresses) {
  try {
    py::list out;
    py::object ipv6 = py::module_::import("socket").attr("AF_INET6");
    for (py::handle item : get_display_addresses()) {
      py::list parts = py::list(py::reinterpret_borrow<py::object>(item));
      if (py::len(parts) != 3) return FallbackAddress(module);
      py::dict entry;
      entry["address"] = parts[0];
      entry["family"] = py::object(parts[1]).equal(ipv6) ? "IPv6" : "IPv4";
      entry["type"] = parts[2];
      out.append(entry);
    }
    return out;
  } catch (py::error_already_set&) {
    return FallbackAddress(module);
  }
}

// Registry entries whose `running` member is true, counted over one
// snapshot so a concurrent change cannot break the iteration.
long long RunningProcesses(py::handle module) {
  long long count = 0;
  for (const glue::ProcessRecord& record :
       glue::ReadProcessRegistry(module.attr("running_processes"))) {
    if (record.Running()) ++count;
  }
  return count;
}

}  // namespace

py::object HealthCheck(py::handle module) {
  py::dict reply;
  reply["status"] = "ok";
  reply["version"] = "1.0.0";
  reply["port"] = module.attr("PORT");
  return glue::Reply(module, reply);
}

py::object ServerStatus(py::handle module) {
  py::module_ utils = Utils();
  py::object load_config = utils.attr("load_config");
  py::object get_display_addresses = utils.attr("get_display_addresses");

  const double now = py::module_::import("time").attr("time")().cast<double>();
  const double started = py::float_(module.attr("SERVER_START_TIME")).cast<double>();
  const double elapsed = std::trunc(now - started);
  const long long n = std::isfinite(elapsed) ? static_cast<long long>(elapsed) : 0;
  const long long hours = FloorDiv(n, 3600);
  const long long rest = n - 3600 * hours;
  const long long minutes = FloorDiv(rest, 60);
  const long long seconds = rest - 60 * minutes;

  const int pid = static_cast<int>(getpid());
  const std::optional<double> rss = glue::WithoutGil([pid] {
    console::SystemMemorySource source;
    return console::CurrentRssMegabytes(source, pid);
  });
  const long long running = RunningProcesses(module);
  py::list addresses = ListenAddresses(module, get_display_addresses);

  py::module_ sys = py::module_::import("sys");
  py::dict reply;
  reply["status"] = "running";
  reply["version"] = module.attr("SERVER_VERSION");
  reply["uptime_seconds"] = n;
  reply["uptime"] =
      std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
  reply["pid"] = pid;
  reply["port"] = module.attr("PORT");
  py::object host = module.attr("HOST");
  reply["host"] = glue::Truthy(host) ? host : py::str("auto");
  reply["listen_addresses"] = addresses;
  reply["python"] = sys.attr("version").attr("split")()[py::int_(0)];
  reply["platform"] = sys.attr("platform");
  reply["workspace"] = ReadConfig(module, load_config).stored_workspace;
  py::dict memory;
  if (rss) {
    memory["rss_mb"] = *rss;
  } else {
    memory["rss_mb"] = "unknown";
  }
  reply["memory"] = memory;
  reply["connected_processes"] = running;
  reply["config_dir"] = module.attr("CONFIG_DIR");
  reply["server_dir"] = module.attr("SERVER_DIR");
  return glue::Reply(module, reply);
}

py::object SystemInfo(py::handle module) {
  py::module_ utils = Utils();
  py::object load_config = utils.attr("load_config");
  py::object is_windows = utils.attr("IS_WINDOWS");
  py::object platform_name = utils.attr("PLATFORM_NAME");
  py::object platform_detail = utils.attr("PLATFORM_DETAIL");
  py::object is_termux = utils.attr("IS_TERMUX");

  py::dict reply;
  reply["platform"] = platform_name;
  reply["platform_detail"] = platform_detail;
  reply["is_windows"] = is_windows;
  reply["is_termux"] = is_termux;
  reply["workspace"] = ReadConfig(module, load_config).stored_workspace;
  reply["pid"] = static_cast<int>(getpid());
  reply["server_version"] = module.attr("SERVER_VERSION");
  if (!glue::Truthy(is_windows)) {
    const proc::ProcessOutcome outcome = glue::WithoutGil([] {
      proc::ProcessSpec spec;
      spec.argv = {"uname", "-a"};
      spec.timeout = std::chrono::milliseconds(5000);
      return proc::RunProcess(spec);
    });
    if (outcome.kind == proc::ProcessOutcome::Kind::kExited && outcome.code == 0) {
      reply["uname"] = py::str(DecodeUtf8Lossy(outcome.out)).attr("strip")();
    }
  }
  return glue::Reply(module, reply);
}

py::object PlatformInfo(py::handle module) {
  py::module_ utils = Utils();
  py::object is_windows = utils.attr("IS_WINDOWS");
  py::object is_termux = utils.attr("IS_TERMUX");
  py::object is_macos = utils.attr("IS_MACOS");
  py::object platform_name = utils.attr("PLATFORM_NAME");
  py::object get_default_shell = utils.attr("get_default_shell");
  py::object get_default_compiler = utils.attr("get_default_compiler");

  const bool windows = glue::Truthy(is_windows);
  py::dict reply;
  reply["is_windows"] = is_windows;
  reply["is_macos"] = is_macos;
  reply["is_linux"] = !windows && !glue::Truthy(is_macos);
  reply["is_termux"] = is_termux;
  reply["platform"] = platform_name;
  reply["default_shell"] = get_default_shell();
  reply["default_compiler"] = get_default_compiler();
  reply["shell_prompt"] = windows ? ">" : "$";
  return glue::Reply(module, reply);
}

}  // namespace quillon::console_bind
