// Safety contract: see args.h.
#include "bindings/mirel_bridge/args.h"

#include <cstdio>
#include <string>

namespace quillon::bridge_bind {
namespace {

[[noreturn]] void RaiseTypeError(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

std::string TypeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void RaiseCount(const char* name, const char* how, size_t expected, size_t given) {
  RaiseTypeError(std::string(name) + "() takes " + how + " " + std::to_string(expected) + " positional argument" +
                 (expected == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

[[noreturn]] void RaiseIncorrectType(const char* param, const char* expected, py::handle value, bool subclass) {
  std::string message = std::string("Argument '") + param + "' has incorrect type (expected " + expected +
                        ", got " + TypeName(value) + ")";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  if (subclass) {
    py::error_already_set error;
    py::object exc = error.value();
    exc.attr("add_note")("Subclasses of built-in types are refused here; pass an exact " + std::string(expected) +
                         ".");
    throw error;
  }
  throw py::error_already_set();
}

py::object Check(const Param& p, py::object value) {
  switch (p.kind) {
    case ArgKind::kAny:
      return value;
    case ArgKind::kText:
      if (!PyUnicode_CheckExact(value.ptr())) RaiseIncorrectType(p.name, "str", value, PyUnicode_Check(value.ptr()));
      return value;
    case ArgKind::kDict:
      if (!PyDict_CheckExact(value.ptr())) RaiseIncorrectType(p.name, "dict", value, PyDict_Check(value.ptr()));
      return value;
    case ArgKind::kInt: {
      if (PyLong_CheckExact(value.ptr())) return value;
      if (!PyNumber_Check(value.ptr())) RaiseIncorrectType(p.name, "int", value, false);
      PyObject* converted = PyNumber_Long(value.ptr());
      if (converted == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(converted);
    }
  }
  return value;
}

}  // namespace

std::vector<py::object> Bind(const Signature& sig, const py::args& args, const py::kwargs& kwargs) {
  const size_t total = sig.params.size();
  size_t required = 0;
  while (required < total && !sig.params[required].fallback) ++required;
  const bool has_defaults = required < total;
  const size_t given = args.size();
  if (given > total) RaiseCount(sig.name, has_defaults ? "at most" : "exactly", total, given);

  std::vector<py::object> values(total);
  for (size_t i = 0; i < given; ++i) values[i] = args[i];
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    size_t index = total;
    for (size_t i = 0; i < total; ++i) {
      if (key == sig.params[i].name) index = i;
    }
    if (index == total) {
      RaiseTypeError(std::string(sig.name) + "() got an unexpected keyword argument '" + key + "'");
    }
    if (values[index]) {
      RaiseTypeError(std::string(sig.name) + "() got multiple values for keyword argument '" + key + "'");
    }
    values[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (size_t i = 0; i < total; ++i) {
    if (values[i]) continue;
    if (i < required) RaiseCount(sig.name, has_defaults ? "at least" : "exactly", required, i);
    values[i] = sig.params[i].fallback;
  }
  for (size_t i = 0; i < total; ++i) values[i] = Check(sig.params[i], values[i]);
  return values;
}

void RequireNoArgs(const char* name, const py::args& args, const py::kwargs& kwargs) {
  if (!kwargs.empty()) RaiseTypeError(std::string(name) + "() takes no keyword arguments");
  if (!args.empty()) {
    RaiseTypeError(std::string(name) + "() takes no arguments (" + std::to_string(args.size()) + " given)");
  }
}

}  // namespace quillon::bridge_bind
