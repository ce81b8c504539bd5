// The launcher of the code, shell and package-script routes over the host:
// ports through the module's port functions, the start through the host's
// `run_process`, the restart through `_schedule_port_error_retry`.
//
// Safety contract: Launch() runs with the GIL released; every step here
// takes the GIL for exactly its Python calls and never lets a C++ or Python
// exception cross into the core: it is kept and raised again on the
// request thread (RethrowFailure), so the host's handle_error answers it.
#include <chrono>
#include <thread>

#include "bindings/common/request.h"
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {

py::object CallRunProcess(py::handle module, py::handle cmd, py::handle cwd) {
  return module.attr("run_process")(cmd, py::arg("cwd") = cwd);
}

py::object CallExtractPorts(py::handle module, py::handle text) {
  return module.attr("_extract_ports_from_code")(text);
}

py::object CallScanProject(py::handle module, py::handle folder) {
  return module.attr("_scan_project_for_ports")(folder);
}

py::object CallKillOccupants(py::handle module, py::handle ports) {
  return module.attr("_kill_port_occupants")(ports);
}

void CallScheduleRetry(py::handle module, py::handle proc_id, py::handle cmd, py::handle cwd,
                       py::handle ports) {
  module.attr("_schedule_port_error_retry")(proc_id, cmd, cwd, ports);
}

template <class Step>
auto HostLauncher::Guarded(Step&& step) -> decltype(step()) {
  glue::GilReacquired gil;
  try {
    return step();
  } catch (...) {
    failure_ = std::current_exception();
    return Status::Error("the host's launch step failed");
  }
}

Result<run::PortSet> HostLauncher::PortsInText(const std::string& text) {
  return Guarded([&]() -> Result<run::PortSet> {
    return PortsFromPython(CallExtractPorts(module_, py::str(text)));
  });
}

Result<run::PortSet> HostLauncher::PortsOfProject(const std::string& folder) {
  return Guarded([&]() -> Result<run::PortSet> {
    return PortsFromPython(CallScanProject(module_, FsText(folder)));
  });
}

Result<size_t> HostLauncher::FreePorts(const run::PortSet& ports) {
  return Guarded([&]() -> Result<size_t> {
    TakeSparedListeners();
    killed_ = py::list(CallKillOccupants(module_, PortsToSet(ports)));
    spared_ = TakeSparedListeners();
    return static_cast<size_t>(py::len(killed_));
  });
}

void HostLauncher::PauseAfterFreeing() {
  double seconds;
  {
    glue::GilReacquired gil;
    seconds = TimerSeconds(module_, kPortFreeWait);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Result<std::string> HostLauncher::Start(const std::string& cmd, const std::string& cwd) {
  return Guarded([&]() -> Result<std::string> {
    proc_id_ = CallRunProcess(module_, FsText(cmd), FsText(cwd));
    return TextOf(proc_id_);
  });
}

Status HostLauncher::ArmRetry(const std::string& proc_id, const std::string& cmd,
                              const std::string& cwd, const run::PortSet& ports) {
  return Guarded([&]() -> Status {
    CallScheduleRetry(module_, proc_id_, FsText(cmd), FsText(cwd), PortsToSet(ports));
    return Status::OK();
  });
}

void HostLauncher::RethrowFailure() {
  if (!failure_) return;
  std::exception_ptr failure = std::exchange(failure_, nullptr);
  std::rethrow_exception(failure);
}

run::LaunchOutcome LaunchThroughHost(HostLauncher& launcher, const run::LaunchRequest& request) {
  Result<run::LaunchOutcome> outcome =
      glue::WithoutGil([&] { return run::Launch(request, launcher); });
  launcher.RethrowFailure();
  if (!outcome.ok()) throw std::runtime_error(outcome.status().message());
  return std::move(*outcome);
}

void AddPortTail(py::dict& reply, const run::PortSet& detected, const HostLauncher& launcher) {
  if (!detected.empty()) {
    py::list sorted;
    for (int port : detected) sorted.append(port);
    reply["detected_ports"] = sorted;
  }
  if (py::len(launcher.killed()) > 0) reply["killed_ports"] = launcher.killed();
  if (!launcher.spared().empty()) {
    py::list spared;
    for (const SparedListener& listener : launcher.spared()) {
      py::dict record;
      record["port"] = listener.port;
      record["pid"] = listener.info.pid;
      record["program"] = py::bytes(listener.info.program).attr("decode")("utf-8", "replace");
      spared.append(record);
    }
    reply["spared_ports"] = spared;
  }
}

}  // namespace quillon::run_bind
