// Port discovery and freeing: the functions the launch routes call before
// and after starting a program, and POST /api/run/kill-port.
//
// Safety contract: the IDE server's own port is never freed; only listeners
// are ended (a client of a port is never touched); text from files and
// requests is only searched, never run.
#include <pybind11/pybind11.h>

#include <cstdlib>

#include "bindings/common/process_registry.h"
#include "bindings/common/request.h"
#include "bindings/common/text.h"
#include "bindings/run/run_internal.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/proc/port_occupants.h"
#include "core/run/package_json.h"
#include "core/run/port_patterns.h"

namespace quillon::run_bind {

std::string StrBytes(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be str, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  return glue::Utf8KeepingSurrogates(value);
}

std::string TextOf(py::handle value) { return StrBytes(py::str(value), "text"); }

py::str FsText(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string FsBytes(py::handle text) {
  py::str as_text(text);
  PyObject* bytes = PyUnicode_EncodeFSDefault(as_text.ptr());
  if (bytes == nullptr) throw py::error_already_set();
  return std::string(py::reinterpret_steal<py::bytes>(bytes));
}

py::set PortsToSet(const std::set<int>& ports) {
  py::set set;
  for (int port : ports) set.add(py::int_(port));
  return set;
}

run::PortSet PortsFromPython(py::handle ports) {
  run::PortSet set;
  for (py::handle port : ports) {
    if (!PyLong_Check(port.ptr())) throw py::type_error("a port must be an integer");
    set.insert(port.cast<int>());
  }
  return set;
}

namespace {

py::object ExtractPortsFromCode(py::object code_text) {
  const std::string text = StrBytes(code_text, "code_text");
  run::PortSet ports;
  {
    glue::GilReleased nogil;
    ports = run::ExtractPorts(text);
  }
  return PortsToSet(ports);
}

py::object ScanProjectForPorts(py::object base_dir) {
  const std::string folder = FsBytes(py::module_::import("os").attr("fspath")(base_dir));
  run::ProjectPortScan scan;
  {
    glue::GilReleased nogil;
    scan = run::ScanProjectConfigFiles(folder);
  }
  if (scan.package_json) {
    scan.ports.merge(glue::WithoutGil([&] { return run::PortsOfScripts(*scan.package_json); }));
  }
  return PortsToSet(scan.ports);
}

proc::FreeOptions OptionsFor(py::handle module) {
  proc::FreeOptions options;
  options.windows = glue::Truthy(module.attr("IS_WINDOWS"));
  return options;
}

// The port as a socket port number, when the value is one.
std::optional<int> SocketPort(py::handle port) {
  const auto value = text::ParseIntBlanksAround(TextOf(port));
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}

std::vector<std::string> FreeListeners(py::handle module, py::handle port) {
  const auto number = SocketPort(port);
  if (!number) return {};
  const proc::FreeOptions options = OptionsFor(module);
  glue::GilReleased nogil;
  return proc::FreePort(*number, options);
}

// Registry ids of running managed processes whose command line names the
// port as a whole number, from a snapshot of the registry.
std::vector<py::object> ManagedOnPort(py::handle module, const std::string& port_text) {
  std::vector<py::object> ids;
  for (const glue::ProcessRecord& record :
       glue::ReadProcessRegistry(module.attr("running_processes"))) {
    if (record.Running() && proc::CommandMentionsPort(TextOf(record.cmd), port_text)) {
      ids.push_back(record.id);
    }
  }
  return ids;
}

// The listeners the last freeing pass of this thread left alone; see
// TakeSparedListeners().
thread_local std::vector<SparedListener> t_spared;

// The freeing before a launch (and before the retry's restart): only
// listeners the server started or that work inside the workspace are ended.
std::vector<std::string> FreeListenersSparing(py::handle module, py::handle port,
                                              const std::string& workspace_root) {
  const auto number = SocketPort(port);
  if (!number) return {};
  const proc::FreeOptions options = OptionsFor(module);
  // Windows tells neither a listener's folder nor its ancestry here: there
  // every listener is freed, as the explicit route does.
  if (options.windows) return FreeListeners(module, port);
  std::vector<proc::ListenerInfo> spared;
  std::vector<std::string> ended;
  {
    glue::GilReleased nogil;
    ended = proc::FreePortSparing(
        *number, options,
        [&](const proc::ListenerInfo& l) { return run::LaunchMayEnd(l, workspace_root); }, &spared);
  }
  for (proc::ListenerInfo& info : spared) t_spared.push_back({*number, std::move(info)});
  return ended;
}

py::list KillPortOccupants(py::handle module, py::object ports) {
  py::list killed;
  py::object ide_port = module.attr("_IDE_PORT");
  t_spared.clear();
  // Which listeners may be ended is bounded by the workspace; without a
  // readable configuration that is WORKSPACE.
  const std::string workspace = glue::ReadHostConfig(module, glue::Unreadable::kEmpty).workspace;
  const std::string workspace_root = glue::WithoutGil([&] { return RealPath(workspace); });
  for (py::handle port : ports) {
    if (port.equal(ide_port)) continue;
    for (const std::string& pid : FreeListenersSparing(module, port, workspace_root)) {
      py::dict record;
      record["port"] = port;
      record["pid"] = pid;
      killed.append(record);
    }
    for (const py::object& id : ManagedOnPort(module, TextOf(port))) {
      module.attr("stop_process")(id);
      py::dict record;
      record["port"] = port;
      record["managed_proc"] = id;
      killed.append(record);
    }
  }
  return killed;
}

}  // namespace

std::vector<SparedListener> TakeSparedListeners() { return std::exchange(t_spared, {}); }

py::object KillPort(py::handle module) {
  glue::RequestReader reader = glue::RequestReader::BodyOrEmptyWhenFalse(module);
  if (!reader.ok()) return reader.Reject(module);
  // A number or the text of one; the handler checks it below.
  py::object raw = reader.Raw("port");
  if (!glue::Truthy(raw)) {
    return glue::StatusReply(module, Status::InvalidArgument("Port number required"));
  }
  py::object port;
  try {
    port = py::reinterpret_steal<py::object>(PyNumber_Long(raw.ptr()));
    if (!port) throw py::error_already_set();
  } catch (py::error_already_set&) {
    return glue::StatusReply(module, Status::InvalidArgument("Invalid port number"));
  }
  const std::string port_text = TextOf(port);
  if (port.equal(py::int_(IdePortFromEnvironment(/*announce=*/false)))) {
    return glue::StatusReply(
        module, Status::PermissionDenied("BLOCKED: Port " + port_text +
                                         " is the Quillon server port \xE2\x80\x94 killing it "
                                         "would shut down the IDE. Operation refused."));
  }
  py::list killed;
  for (const std::string& pid : FreeListeners(module, port)) killed.append(pid);
  for (const py::object& id : ManagedOnPort(module, port_text)) {
    module.attr("stop_process")(id);
    killed.append("managed:" + TextOf(id));
  }
  py::dict reply;
  reply["ok"] = true;
  reply["killed"] = killed;
  reply["message"] = killed.empty() ? "No process found on port " + port_text
                                    : "Killed processes on port " + port_text + ": " +
                                          std::string(py::repr(killed));
  return glue::Reply(module, reply);
}

long long IdePortFromEnvironment(bool announce) {
  constexpr long long kDefaultIdePort = 12345;
  const char* raw = std::getenv("QUILLON_PORT");
  if (raw == nullptr) return kDefaultIdePort;
  // Read exactly as the host reads the port it listens on (int() of the
  // stripped text, then 1..65535), so the guard protects that very number:
  // "8_080" is 8080 to both, "-1" and "70000" mean the default to both.
  py::object text = FsText(raw).attr("strip")();
  // Empty or blank means the default to the host too: nothing to announce.
  if (py::len(text) == 0) return kDefaultIdePort;
  PyObject* number = PyNumber_Long(text.ptr());
  if (number == nullptr) {
    PyErr_Clear();
  } else {
    int overflow = 0;
    const long long port = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (overflow == 0 && port >= 1 && port <= 65535) return port;
  }
  if (announce) {
    // Shown as it decodes: bytes that are not UTF-8 must not fail the load.
    py::object shown = py::bytes(raw).attr("decode")("utf-8", "replace");
    py::print("[run] QUILLON_PORT is not a port number (" + shown.cast<std::string>() +
              "); using 12345");
  }
  return kDefaultIdePort;
}

void DefinePortFunctions(py::module_& module) {
  py::handle m = module;
  module.def("_extract_ports_from_code", &ExtractPortsFromCode, py::arg("code_text"));
  module.def("_scan_project_for_ports", &ScanProjectForPorts, py::arg("base_dir"));
  module.def(
      "_kill_port_occupants", [m](py::object ports) { return KillPortOccupants(m, ports); },
      py::arg("ports"));
}

}  // namespace quillon::run_bind
