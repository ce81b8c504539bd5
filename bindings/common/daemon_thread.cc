#include "bindings/common/daemon_thread.h"

#include <cstdio>
#include <exception>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "bindings/common/python_gate.h"

namespace quillon::glue {
namespace {

// The whole of a C++ body's life, GIL released. Not noexcept: a thread
// ended by unwinding must be let through every frame.
void RunBody(const char* tag, const std::function<void()>& body) {
  try {
    body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (py::error_already_set& e) {
    // Reporting it, and even dropping it, needs the GIL.
    if (!PythonGate::Enter(tag, [&] { e.discard_as_unraisable(tag); })) {
      PythonGate::Park();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s thread failed: %s\n", tag, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s thread failed with an unknown error\n", tag);
  }
}

}  // namespace

py::object StartDaemonThread(const char* tag, std::function<void()> body, const std::string& name) {
  PythonGate::Install();
  py::cpp_function target(
      [tag, body = std::move(body)] {
        GilReleased released;  // for good: back only through the gate
        RunBody(tag, body);
      },
      py::name(tag));
  return StartDaemonThread(target, py::tuple(), name);
}

py::object StartDaemonThread(py::handle target, py::tuple args, const std::string& name) {
  PythonGate::Install();
  py::object thread =
      py::module_::import("threading")
          .attr("Thread")(
              py::arg("target") = target, py::arg("args") = args,
              py::arg("name") = name.empty() ? py::object(py::none()) : py::object(py::str(name)),
              py::arg("daemon") = true);
  thread.attr("start")();
  return thread;
}

}  // namespace quillon::glue
