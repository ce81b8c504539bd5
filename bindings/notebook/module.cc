// routes.notebook: the notebook kernels' blueprint. Loading binds the
// host's names, creates the module constants, starts the reaper thread
// (its only effect outside the module) and registers the six routes in
// the order of the table at the bottom.
//
// Safety contract: the reaper is a daemon thread named
// "notebook-zombie-reaper" from glue::StartDaemonThread: its body runs
// with the GIL released and reads REAPER_INTERVAL through the Python gate,
// whose closing at exit also ends its rest, so it never takes the GIL
// while the interpreter is going away and never holds its exit up.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>

#include "bindings/common/daemon_thread.h"
#include "bindings/common/flask_glue.h"
#include "bindings/common/guard.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/notebook/notebook_module.h"

namespace quillon::notebook_bind {
namespace {

// The reaper thread's body: a sweep, then REAPER_INTERVAL seconds of rest,
// until the interpreter exits (the gate's closing ends the rest).
void ReaperLoop(py::handle module) {
  for (;;) {
    double interval = 60;
    if (!glue::PythonGate::Enter("notebook reaper", [&] {
          interval = glue::TimerSeconds(module, "REAPER_INTERVAL", 60);
        })) {
      return;
    }
    Manager().ReapDead();
    const auto rest = std::chrono::duration<double>(std::clamp(interval, 0.01, 1e6));
    if (glue::PythonGate::WaitClosed(rest)) return;
  }
}

void StartReaperThread(py::handle module) {
  if (glue::Truthy(module.attr("_REAPER_STARTED"))) return;
  py::object start_lock = module.attr("_REAPER_STARTED_LOCK");
  start_lock.attr("acquire")();
  try {
    if (!glue::Truthy(module.attr("_REAPER_STARTED"))) {
      glue::StartDaemonThread(
          "notebook reaper", [module] { ReaperLoop(module); }, "notebook-zombie-reaper");
      module.attr("_REAPER_STARTED") = true;
    }
  } catch (...) {
    start_lock.attr("release")();
    throw;
  }
  start_lock.attr("release")();
}

// The route table, in registration order.
const glue::Route kRoutes[] = {
    {"POST", "/api/notebook/kernel/start", "kernel_start", KernelStart, true},
    {"POST", "/api/notebook/kernel/execute", "kernel_execute", KernelExecute, true},
    {"POST", "/api/notebook/kernel/interrupt", "kernel_interrupt", KernelInterrupt, true},
    {"POST", "/api/notebook/kernel/restart", "kernel_restart", KernelRestart, true},
    {"POST", "/api/notebook/kernel/stop", "kernel_stop", KernelStop, true},
    {"GET", "/api/notebook/kernel/status", "kernel_status", KernelStatus, true},
};

}  // namespace

void Load(py::module_& module) {
  module.doc() =
      "Quillon - Notebook kernel management API.\n"
      "Provides persistent Python REPL kernels for .ipynb code cell execution.";
  glue::BindFromUtils(module, {"handle_error", "load_config", "WORKSPACE"});
  glue::BindFlask(module, /*with_response=*/true);
  glue::MakeBlueprint(module, "notebook");
  py::module_ threading = py::module_::import("threading");
  module.attr("KERNEL_TIMEOUT") = 120;
  module.attr("MAX_OUTPUT") = 512 * 1024;
  module.attr("REAPER_INTERVAL") = 60;
  // How many kernels may run at once; a start past it is refused.
  module.attr("MAX_KERNELS") = notebook::kDefaultMaxKernels;
  // Seconds a cell may take to go into its kernel (KERNEL_TIMEOUT at most).
  module.attr("CELL_WRITE_TIMEOUT") = 10;
  // Seconds a cell's end marker may take once the kernel has read past the
  // cell, before the marker writer is made anew (and as long again for it).
  module.attr("CELL_END_GRACE") = 1;
  // What one kernel's queued output may cost, and all kernels' together
  // (bytes, read when a kernel starts); past them the kernel waits.
  module.attr("OUTPUT_QUEUE_BYTES") = notebook::kDefaultQueueBytes;
  module.attr("OUTPUT_TOTAL_BYTES") = notebook::kDefaultTotalBytes;
  // Seconds a new kernel may take to answer its start handshake, and that
  // stop and restart wait after TERM before KILL.
  module.attr("KERNEL_START_TIMEOUT") = 30;
  module.attr("_STOP_GRACE") = 5;
  module.attr("_REAPER_STARTED") = false;
  module.attr("_REAPER_STARTED_LOCK") = threading.attr("Lock")();
  py::handle m = module;
  module.def("_start_reaper_thread", [m] { StartReaperThread(m); });
  StartReaperThread(module);
  py::module_ re = py::module_::import("re");
  module.attr("_REPL_PROMPT_RE") = re.attr("compile")(R"(^(?:>>>|\.\.\.) ?)");
  module.attr("_REPL_BANNER_RE") =
      re.attr("compile")(R"(^(Python \d|Type "help"|Copyright|\S+ \[GCC|\S+ \[Clang))");
  DefineKernelFunctions(module);
  glue::RegisterRoutes(module, kRoutes);
}

}  // namespace quillon::notebook_bind

PYBIND11_MODULE(notebook, m) { quillon::notebook_bind::Load(m); }
