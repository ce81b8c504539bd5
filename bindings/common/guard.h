// The one rule of the binding layer: no C++ exception and no Python error
// may escape into the interpreter or kill a thread. Handlers registered with
// pybind11 already have C++ exceptions turned into Python ones; these guards
// cover what pybind11 does not see: callbacks we run (threads we start are
// guarded by daemon_thread.h).
#ifndef QUILLON_BINDINGS_COMMON_GUARD_H_
#define QUILLON_BINDINGS_COMMON_GUARD_H_

#include <pybind11/pybind11.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace quillon::glue {

namespace py = pybind11;

// Hands a Python error to sys.unraisablehook under `tag` (GIL held).
// pybind11's own call may throw (the tag's str, a second restore); here
// that is printed instead, so the guards below cannot throw.
inline void ReportUnraisable(py::error_already_set& e, const char* tag) noexcept {
  try {
    e.discard_as_unraisable(tag);
  } catch (...) {
    PyErr_Clear();
    std::fprintf(stderr, "%s failed, and its Python error could not be reported\n", tag);
  }
}

// Runs `body` from C++ with the GIL held. Returns false, and prints the
// error, instead of throwing when it fails.
template <class Body>
bool RunQuietly(const char* tag, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (py::error_already_set& e) {
    ReportUnraisable(e, tag);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", tag, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed with an unknown error\n", tag);
  }
  return false;
}

// Calls a Python callable from C++ (GIL held), like RunQuietly.
template <class... Args>
bool CallQuietly(const char* tag, py::handle callable, Args&&... args) noexcept {
  return RunQuietly(tag, [&] { callable(std::forward<Args>(args)...); });
}

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_GUARD_H_
