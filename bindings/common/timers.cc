#include "bindings/common/timers.h"

#include <string>

#include "core/base/clock.h"

namespace quillon::glue {
namespace {

bool IsNumber(py::handle value) {
  PyObject* p = value.ptr();
  return p != nullptr && !PyBool_Check(p) && (PyLong_Check(p) || PyFloat_Check(p));
}

// The number's value as a double; nullopt for an int too large for one.
std::optional<double> AsDouble(py::handle value) {
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

std::optional<double> TimerValue(py::handle value) {
  if (!IsNumber(value)) return std::nullopt;
  const std::optional<double> seconds = AsDouble(value);
  if (!seconds || !IsUsableTimer(*seconds)) return std::nullopt;
  return seconds;
}

double TimerSecondsOr(py::handle value, double fallback) {
  return TimerValue(value).value_or(fallback);
}

double TimerSeconds(py::handle module, const char* name, double fallback) {
  PyObject* value = PyObject_GetAttrString(module.ptr(), name);
  if (value == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return TimerSecondsOr(py::reinterpret_steal<py::object>(value), fallback);
}

double RequiredTimerSeconds(py::handle module, const char* name) {
  py::object value = module.attr(name);
  if (!IsNumber(value)) throw py::type_error(std::string(name) + " must be a number");
  const std::optional<double> seconds = TimerValue(value);
  if (!seconds) {
    throw py::value_error(std::string(name) + " must be from 0 to " +
                          std::to_string(static_cast<long long>(kLongestTimerSeconds)) +
                          " seconds");
  }
  return *seconds;
}

std::chrono::milliseconds TimerMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace quillon::glue
