#include "bindings/common/python_gate.h"

namespace quillon::glue {
namespace {

// Never destroyed: threads may still consult it while the process exits.
struct GateState {
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  bool installed = false;
  int inside = 0;
};

GateState& State() {
  static GateState* state = new GateState();
  return *state;
}

void CloseAtExit() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.closed = true;
  }
  // Threads inside need the GIL to finish: wait without it.
  py::gil_scoped_release unlocked;
  std::unique_lock<std::mutex> lock(s.mu);
  s.idle.wait(lock, [&] { return s.inside == 0; });
}

}  // namespace

void PythonGate::Install() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.installed) return;
    s.installed = true;
  }
  py::module_::import("atexit").attr("register")(py::cpp_function(&CloseAtExit));
}

bool PythonGate::Closed() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.closed;
}

bool PythonGate::Arrive() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed || !Py_IsInitialized()) return false;
  ++s.inside;
  return true;
}

void PythonGate::Leave() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.inside;
  }
  s.idle.notify_all();
}

}  // namespace quillon::glue
