// Threads that our modules start (not Python threads) must never take the
// GIL once the interpreter has begun to shut down: taking it then ends the
// thread from inside CPython, which unwinds through C++ frames and aborts
// the process. The gate closes at exit, before finalization: an atexit hook
// marks it closed and then waits, with the GIL released, until every
// thread already inside Python has left. A thread that finds the gate
// closed skips its Python work.
#ifndef QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_
#define QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "bindings/common/guard.h"

namespace quillon::glue {

namespace py = pybind11;

class PythonGate {
 public:
  // Registers the exit hook once per process (GIL held; every module that
  // starts threads calls it when it loads).
  static void Install();

  // From a thread of ours that does not hold the GIL: runs `body` with the
  // GIL held and answers true, or answers false without running it when
  // the interpreter is exiting. Whatever `body` throws is reported under
  // `tag` and swallowed.
  template <class Body>
  static bool Enter(const char* tag, Body&& body) noexcept {
    if (!Arrive()) return false;
    bool ran = false;
    {
      py::gil_scoped_acquire gil;
      try {
        std::forward<Body>(body)();
        ran = true;
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable(tag);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s failed: %s\n", tag, e.what());
      } catch (...) {
        std::fprintf(stderr, "%s failed with an unknown error\n", tag);
      }
    }
    Leave();
    return ran;
  }

  // True once the exit hook has run.
  static bool Closed();

 private:
  static bool Arrive();
  static void Leave();
};

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_
