// routes.notebook: the notebook kernels' blueprint. Loading binds the
// host's names, creates the module constants, starts the reaper thread
// (its only effect outside the module) and registers the six routes in
// the order of the table at the bottom.
//
// Safety contract: the reaper is a daemon Python thread named
// "notebook-zombie-reaper" whose sweeps and rests run with the GIL
// released. An exit handler stops it and joins it (with a bound) before
// the interpreter finalizes. The thread takes the GIL back only in plain
// frames, never in a destructor or a catch-all: a thread that wants the
// GIL while the interpreter finalizes is ended by the interpreter with a
// forced unwind, which must not meet a frame that cannot let it pass.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bindings/common/flask_glue.h"
#include "bindings/common/request.h"
#include "bindings/common/timers.h"
#include "bindings/notebook/notebook_module.h"

namespace quillon::notebook_bind {
namespace {

constexpr double kReaperJoinSeconds = 5;

struct ReaperState {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  PyObject* thread = nullptr;  // a weak reference to the thread (GIL held)
};

ReaperState& Reaper() {
  static ReaperState* state = new ReaperState();
  return *state;
}

// Rests for `rest` unless stopped first; true when stopped.
bool RestUntilStopped(ReaperState& state, std::chrono::duration<double> rest) noexcept {
  try {
    std::unique_lock<std::mutex> lock(state.mu);
    return state.cv.wait_for(lock, rest, [&] { return state.stop; });
  } catch (...) {
    return false;
  }
}

// One sweep with the GIL released; nothing may escape it.
void SweepQuietly() noexcept {
  try {
    Manager().ReapDead();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "notebook reaper sweep failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "notebook reaper sweep failed\n");
  }
}

// The reaper thread's body, a plain CPython function (entered and left
// with the GIL held): a sweep, then REAPER_INTERVAL seconds of rest, until
// the exit handler stops it. No C++ object lives across the points where
// it takes the GIL back: if the interpreter is finalizing then, it ends
// the thread with a forced unwind, which must find nothing to clean up
// (pybind11's frames would drop references without the GIL).
PyObject* ReaperBody(PyObject* module, PyObject* /*unused*/) {
  ReaperState& state = Reaper();
  for (;;) {
    double interval = 60;
    try {
      interval = glue::TimerSeconds(module, "REAPER_INTERVAL", 60);
    } catch (...) {
      PyErr_Clear();
    }
    const auto rest = std::chrono::duration<double>(std::clamp(interval, 0.01, 1e6));
    PyThreadState* saved = PyEval_SaveThread();
    SweepQuietly();
    const bool stop = RestUntilStopped(state, rest);
    PyEval_RestoreThread(saved);
    if (stop) Py_RETURN_NONE;
  }
}

PyMethodDef kReaperBody = {"_reaper_loop", ReaperBody, METH_NOARGS, nullptr};

// At interpreter exit (before finalization): stop the reaper and wait for
// its thread to end while taking the GIL is still allowed.
void StopReaper() {
  ReaperState& state = Reaper();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.stop = true;
  }
  state.cv.notify_all();
  if (state.thread == nullptr) return;
  PyObject* thread = PyWeakref_GetObject(state.thread);  // borrowed
  if (thread != nullptr && thread != Py_None) {
    py::reinterpret_borrow<py::object>(thread).attr("join")(kReaperJoinSeconds);
  }
  PyErr_Clear();
  Py_CLEAR(state.thread);
}

void StartReaperThread(py::handle module) {
  if (glue::Truthy(module.attr("_REAPER_STARTED"))) return;
  py::object start_lock = module.attr("_REAPER_STARTED_LOCK");
  start_lock.attr("acquire")();
  try {
    if (!glue::Truthy(module.attr("_REAPER_STARTED"))) {
      py::object body = py::reinterpret_steal<py::object>(PyCFunction_New(&kReaperBody, module.ptr()));
      if (!body) throw py::error_already_set();
      py::object thread = py::module_::import("threading").attr("Thread")(
          py::arg("target") = body, py::arg("name") = "notebook-zombie-reaper", py::arg("daemon") = true);
      thread.attr("start")();
      // Only a weak reference: the thread is the interpreter's to keep.
      Py_CLEAR(Reaper().thread);
      Reaper().thread = PyWeakref_NewRef(thread.ptr(), nullptr);
      if (Reaper().thread == nullptr) throw py::error_already_set();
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
  py::module_::import("atexit").attr("register")(py::cpp_function([] { StopReaper(); }));
  StartReaperThread(module);
  py::module_ re = py::module_::import("re");
  module.attr("_REPL_PROMPT_RE") = re.attr("compile")(R"(^(?:>>>|\.\.\.) ?)");
  module.attr("_REPL_BANNER_RE") = re.attr("compile")(R"(^(Python \d|Type "help"|Copyright|\S+ \[GCC|\S+ \[Clang))");
  DefineKernelFunctions(module);
  glue::RegisterRoutes(module, kRoutes);
}

}  // namespace quillon::notebook_bind

PYBIND11_MODULE(notebook, m) { quillon::notebook_bind::Load(m); }
