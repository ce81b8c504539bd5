#include "bindings/common/python_gate.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bindings/common/process_shared.h"

namespace quillon::glue {
namespace {

// One per process (see Install). The name carries the layout's version:
// every module of one build shares it.
constexpr char kGateAttr[] = "_quillon_python_gate";
constexpr char kGateCapsule[] = "quillon.python_gate.v2";

// Never destroyed: threads may still consult it while the process exits.
struct GateState {
  std::mutex mu;
  std::condition_variable idle;     // `inside` dropped
  std::condition_variable closing;  // `closed` set
  bool closed = false;
  std::thread::id closer;  // the thread that ran the exit hook
  int inside = 0;
};

GateState* OwnState() {
  static GateState* state = new GateState();
  return state;
}

// This module's view of the process's gate: its own until Install adopts
// the shared one (a module always installs before it starts threads).
GateState* g_state = nullptr;

GateState& State() { return g_state != nullptr ? *g_state : *OwnState(); }

void CloseAtExit() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.closed = true;
    s.closer = std::this_thread::get_id();
  }
  s.closing.notify_all();
  // Threads inside need the GIL to finish: wait without it.
  py::gil_scoped_release unlocked;
  std::unique_lock<std::mutex> lock(s.mu);
  s.idle.wait(lock, [&] { return s.inside == 0; });
}

}  // namespace

void PythonGate::Install() {
  if (g_state != nullptr) return;
  g_state = ShareAcrossModules(kGateAttr, kGateCapsule, OwnState(), [] {
    py::module_::import("atexit").attr("register")(py::cpp_function(&CloseAtExit));
  });
}

bool PythonGate::Closed() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.closed;
}

bool PythonGate::WaitClosed(std::chrono::duration<double> wait) {
  GateState& s = State();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.closing.wait_for(lock, wait, [&] { return s.closed; });
}

void PythonGate::Park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool PythonGate::Arrive() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed || !Py_IsInitialized()) return false;
  ++s.inside;
  return true;
}

bool PythonGate::ArriveOrPark() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.closed) {
      ++s.inside;
      return true;
    }
    if (s.closer == std::this_thread::get_id()) return false;
  }
  Park();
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
