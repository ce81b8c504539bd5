// The run module's timers and output budgets. Each is a module attribute
// read when it is used, so a test (or a slow host) sets it without
// rebuilding: a wrong value never breaks a route, it falls back to the
// default (the timer rule of bindings/common/timers.h).
#include <string_view>

#include "bindings/common/timers.h"
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {
namespace {

struct Timer {
  const char* name;
  double seconds;
};

constexpr Timer kTimers[] = {
    {kPortFreeWait, 0.5},        // lets a freed port go before the start
    {kRetryFirstLook, 3.0},      // the retry's one look after a launch
    {kStreamFirstWait, 0.15},    // the stream's first wait for output
    {kStreamPollInterval, 0.1},  // the stream's look when nothing wakes it
    {kStreamMissingGrace, 0.2},  // how long a missing output list may stay missing
};

struct Budget {
  const char* name;
  long long bytes;
};

constexpr Budget kBudgets[] = {
    {kStreamChunkBytes, 1 << 20},  // the stream's frames handed over in one write
    {kOutputPageBytes, 4 << 20},   // items (as JSON text) in one answer of the output poll
};
// A budget above this is taken as a mistake: the default holds instead.
constexpr long long kMostBudget = 1LL << 30;

double DefaultOf(const char* name) {
  for (const Timer& timer : kTimers) {
    if (std::string_view(timer.name) == name) return timer.seconds;
  }
  return 0;
}

}  // namespace

void DefineTimers(py::module_& module) {
  for (const Timer& timer : kTimers) module.attr(timer.name) = timer.seconds;
}

double TimerSeconds(py::handle module, const char* name) {
  return glue::TimerSeconds(module, name, DefaultOf(name));
}

void DefineBudgets(py::module_& module) {
  for (const Budget& budget : kBudgets) module.attr(budget.name) = budget.bytes;
}

size_t BudgetBytes(py::handle module, const char* name) {
  long long fallback = 0;
  for (const Budget& budget : kBudgets) {
    if (std::string_view(budget.name) == name) fallback = budget.bytes;
  }
  py::object value = py::getattr(module, name, py::none());
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return static_cast<size_t>(fallback);
  int overflow = 0;
  const long long bytes = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (PyErr_Occurred()) PyErr_Clear();
  if (overflow != 0 || bytes < 1 || bytes > kMostBudget) return static_cast<size_t>(fallback);
  return static_cast<size_t>(bytes);
}

}  // namespace quillon::run_bind
