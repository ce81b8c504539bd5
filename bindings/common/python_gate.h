// The one way back into Python for code that let the GIL go: threads we
// start, and request threads that wait in a core call with the GIL
// released.
//
// Taking the GIL once the interpreter has begun to finalize ends the thread
// from inside CPython by unwinding its stack; C++ frames of ours on that
// stack (noexcept ones, destructors, catch-alls) turn the unwind into an
// abort or worse. So the gate closes at exit, before finalization: an
// atexit hook marks it closed and then waits, with the GIL released, until
// every thread already passing through has left. From then on a thread of
// ours never takes the GIL again: optional Python work is skipped (Enter
// answers false), and a thread that cannot go on without the GIL stops
// where it is for good (the process is ending; nothing waits for it).
//
// Safety contract: there is one gate per process, shared by every module
// through `sys` (see process_shared.h), installed by every module that
// registers routes, starts threads or lets the GIL go. Once it closed, only
// the thread that runs the exit hooks and threads still passing through
// (which the exit waits for) take the GIL.
#ifndef QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_
#define QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <utility>

#include "bindings/common/guard.h"

namespace quillon::glue {

namespace py = pybind11;

class PythonGate {
 public:
  // Joins this module to the process's gate; the first module registers the
  // exit hook that closes it (GIL held; later calls do nothing).
  static void Install();

  // From a thread of ours that does not hold the GIL: runs `body` with the
  // GIL held and answers true, or answers false without running it when
  // the interpreter is exiting. Whatever `body` throws is reported under
  // `tag` and swallowed (then false too).
  template <class Body>
  static bool Enter(const char* tag, Body&& body) {
    if (!Arrive()) return false;
    struct Leaving {
      ~Leaving() { Leave(); }
    } leaving;
    py::gil_scoped_acquire gil;
    return RunQuietly(tag, std::forward<Body>(body));
  }

  // True once the exit hook has run.
  static bool Closed();

  // Rests up to `wait` without the GIL; true when the gate closed (at once
  // when it already was), false when the time passed.
  static bool WaitClosed(std::chrono::duration<double> wait);

  // Stops the calling thread for good: what a thread does that may not take
  // the GIL any more. Never returns.
  [[noreturn]] static void Park();

 private:
  friend class GilReleased;
  friend class GilReacquired;

  static bool Arrive();
  // Like Arrive, but a thread that may not pass parks; true when it was
  // counted (the exit hook's own thread passes uncounted).
  static bool ArriveOrPark();
  static void Leave();
};

// py::gil_scoped_release for request threads and threads of ours: its end
// takes the GIL back through the gate, or parks the thread when the server
// is exiting (where the interpreter would end it through our frames).
class GilReleased {
 public:
  // GIL held: joins this module to the gate first, if no route table or
  // thread start has yet.
  GilReleased() : state_((PythonGate::Install(), PyEval_SaveThread())) {}
  ~GilReleased() {
    const bool counted = PythonGate::ArriveOrPark();
    PyEval_RestoreThread(state_);
    if (counted) PythonGate::Leave();
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// py::gil_scoped_acquire for code that runs without the GIL and cannot go
// on without Python (a step of a core flow inside GilReleased): takes it
// through the gate, or parks the thread when the server is exiting.
class GilReacquired {
 public:
  GilReacquired() {
    if (PyGILState_Check()) {  // already held: nothing to pass
      gil_.emplace();
      return;
    }
    if (!PythonGate::ArriveOrPark()) {  // the exit hook's own thread
      gil_.emplace();
      return;
    }
    struct Leaving {
      ~Leaving() { PythonGate::Leave(); }
    } leaving;
    gil_.emplace();
  }
  GilReacquired(const GilReacquired&) = delete;
  GilReacquired& operator=(const GilReacquired&) = delete;

 private:
  std::optional<py::gil_scoped_acquire> gil_;
};

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_PYTHON_GATE_H_
