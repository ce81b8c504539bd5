#include "bindings/common/python_gate.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bindings/common/process_shared.h"

namespace quillon::glue {
namespace {

// One per process (see Install). The name carries the layout's version:
// every module of one build shares it.
constexpr char kGateAttr[] = "_quillon_python_gate";
constexpr char kGateCapsule[] = "quillon.python_gate.v1";

// Never destroyed: threads may still consult it while the process exits.
struct GateState {
  std::mutex mu;
  std::condition_variable idle;     // `inside` emptied
  std::condition_variable closing;  // `closed` set
  bool closed = false;
  std::thread::id closer;  // the thread that ran the exit hook
  // The threads passing through, each with its depth: one inside may need
  // the GIL again (Python it runs lets the GIL go and calls back into us),
  // and the exit hook waits for it, so it still passes once closed.
  std::map<std::thread::id, int> inside;

  // Under `mu`.
  bool MayPass() const { return !closed || inside.contains(std::this_thread::get_id()); }
  void Count() { ++inside[std::this_thread::get_id()]; }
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
  s.idle.wait(lock, [&] { return s.inside.empty(); });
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
  if (!s.MayPass() || !Py_IsInitialized()) return false;
  s.Count();
  return true;
}

bool PythonGate::ArriveOrPark() {
  GateState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.MayPass()) {
      s.Count();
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
    auto mine = s.inside.find(std::this_thread::get_id());
    if (mine != s.inside.end() && --mine->second == 0) s.inside.erase(mine);
  }
  s.idle.notify_all();
}

}  // namespace quillon::glue
