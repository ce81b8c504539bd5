// The one way our modules start threads: Python daemon threads (so they
// show in threading.enumerate()), built on the Python gate.
//
// Two kinds of body. A C++ body runs without the GIL for the thread's whole
// life and reaches Python only through PythonGate::Enter; it rests with
// PythonGate::WaitClosed, so the server's exit ends its waits. When it
// returns after the gate closed, the thread parks instead of taking the GIL
// back. A Python target keeps its waits in Python (the interpreter then
// ends it at exit without crossing a frame of ours); C++ steps it calls let
// the GIL go only through GilReleased (see python_gate.h).
//
// Safety contract: GIL held when starting; whatever a C++ body throws is
// reported under the thread's name and swallowed, except the unwinding that
// ends a thread, which is let through; an error that Python must report
// after the gate closed parks the thread instead of taking the GIL.
#ifndef QUILLON_BINDINGS_COMMON_DAEMON_THREAD_H_
#define QUILLON_BINDINGS_COMMON_DAEMON_THREAD_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace quillon::glue {

namespace py = pybind11;

// Starts `body` on a new daemon thread and returns its threading.Thread.
// The thread is called `name` (Python names it when `name` is empty);
// `tag` names it in error reports. Raises what threading.Thread.start
// raises (no thread can start at interpreter shutdown).
py::object StartDaemonThread(const char* tag, std::function<void()> body,
                             const std::string& name = "");

// Starts target(*args) on a new daemon thread, named like the above, and
// returns its threading.Thread.
py::object StartDaemonThread(py::handle target, py::tuple args, const std::string& name = "");

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_DAEMON_THREAD_H_
