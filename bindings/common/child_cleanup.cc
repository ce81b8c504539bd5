#include "bindings/common/child_cleanup.h"

#include <pybind11/pybind11.h>

#include <thread>

#include "bindings/common/daemon_thread.h"
#include "bindings/common/guard.h"
#include "bindings/common/process_registry.h"
#include "bindings/common/process_shared.h"
#include "bindings/common/python_gate.h"
#include "core/proc/child_groups.h"

namespace quillon::glue {
namespace {

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

// A short pause after the groups are ended, so request threads woken by
// their ended children take the GIL back while the interpreter still runs.
constexpr std::chrono::milliseconds kWakeSettle{50};

// Where the first module leaves its registry for the others.
constexpr char kRegistryAttr[] = "_quillon_child_groups";
constexpr char kCapsuleName[] = "quillon.child_groups";

// GIL held. Stops every program of the host's registry and what it left
// running, all at once: the host's stop_processes sends TERM to every group, waits one
// shared grace and sends KILL to what is left, on the calling thread (no
// thread may start once the interpreter is exiting). A host with only the
// one-program stop_process gets one call per program, each on a thread of
// its own when `side_by_side`, while time is left before `deadline`. A host
// without a process registry has nothing to stop.
void StopPrograms(bool side_by_side, Clock::time_point deadline) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("utils")) return;
  py::object utils = modules["utils"];
  if (!py::hasattr(utils, "running_processes")) return;
  py::list ids;
  py::list every;
  for (const ProcessRecord& record : ReadProcessRegistry(utils.attr("running_processes"))) {
    every.append(record.id);
    if (record.Running()) ids.append(record.id);
  }
  if (py::hasattr(utils, "stop_processes")) {
    // Every program, ended ones too: what one started in the background
    // (`server &`) runs on in its group or session after it ended, and
    // stop_processes ends that (it passes over a program with nothing
    // left). Nobody reads their last output now: no wait for it (a daemon
    // a program left holding its output would hold the exit).
    if (!every.empty()) utils.attr("stop_processes")(every, py::arg("drain") = 0.0);
    return;
  }
  if (ids.empty()) return;
  if (!py::hasattr(utils, "stop_process")) return;
  py::object stop = utils.attr("stop_process");
  const auto left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
  if (!side_by_side) {
    for (py::handle id : ids) {
      if (left() <= 0) return;
      stop(id);
    }
    return;
  }
  py::list threads;
  for (py::handle id : ids) {
    threads.append(StartDaemonThread(stop, py::make_tuple(id), "quillon-stop-program"));
  }
  // Each join lets the GIL go while it waits.
  for (py::handle thread : threads) {
    if (left() <= 0) return;
    thread.attr("join")(left());
  }
}

// Starts ending the core's groups on a thread of its own; `join` waits for
// it (or ends them on the caller's thread when no thread could start).
class CoreEnd {
 public:
  explicit CoreEnd(std::chrono::milliseconds grace) : grace_(grace) {
    try {
      thread_ = std::thread([grace] { proc::ChildGroups::Process().EndAll(grace); });
    } catch (...) {
    }
  }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      proc::ChildGroups::Process().EndAll(grace_);
    }
  }

 private:
  std::chrono::milliseconds grace_;
  std::thread thread_;
};

// Set on `sys` (shared by every module's copy of this file) once the
// restart's exit thread has stopped the programs: the process is ending by
// its hand, no program can start any more (the registry is closed), and an
// exit that begins meanwhile has nothing left to stop.
constexpr char kProgramsStoppedAttr[] = "_quillon_programs_stopped";

void EndAtExit() {
  proc::ChildGroups::Process().Close();
  CoreEnd core(kChildEndGrace);
  RunQuietly("stopping the user's programs", [] {
    if (py::hasattr(py::module_::import("sys"), kProgramsStoppedAttr)) return;
    StopPrograms(false, Clock::now() + kProgramStopWait);
  });
  GilReleased unlocked;
  core.Join();
  std::this_thread::sleep_for(kWakeSettle);
}

}  // namespace

void ShareChildRegistry() {
  proc::ChildGroups* registry = ShareAcrossModules(
      kRegistryAttr, kCapsuleName, &proc::ChildGroups::Process(),
      [] { py::module_::import("atexit").attr("register")(py::cpp_function(&EndAtExit)); });
  if (registry != &proc::ChildGroups::Process()) proc::ChildGroups::UseShared(registry);
}

void EndServerChildren(std::chrono::milliseconds grace) {
  proc::ChildGroups::Process().Close();
  CoreEnd core(grace);
  PythonGate::Enter("stopping the user's programs", [] {
    StopPrograms(true, Clock::now() + kProgramStopWait);
    // Still inside the gate, which an exit closes only once we left it.
    py::module_::import("sys").attr(kProgramsStoppedAttr) = true;
  });
  core.Join();
}

}  // namespace quillon::glue
