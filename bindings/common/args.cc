// Safety contract: see args.h. The count messages cut the function's name
// at 200 characters, as the interpreter's own do.
#include "bindings/common/args.h"

#include <cstdio>
#include <string>

namespace quillon::glue {
namespace {

[[noreturn]] void RaiseTypeError(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void RaiseCount(const char* name, const char* how, size_t expected, size_t given) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.200s() takes %.8s %zu positional argument%.1s (%zu given)",
                name, how, expected, expected == 1 ? "" : "s", given);
  RaiseTypeError(buf);
}

[[noreturn]] void RaiseIncorrectType(const char* param, const char* expected, py::handle value,
                                     bool subclass) {
  const std::string message = std::string("Argument '") + param +
                              "' has incorrect type (expected " + expected + ", got " +
                              Py_TYPE(value.ptr())->tp_name + ")";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  if (subclass) {
    py::error_already_set error;
    py::object exc = error.value();
    exc.attr("add_note")("Subclasses of built-in types are refused here; pass an exact " +
                         std::string(expected) + ".");
    throw error;
  }
  throw py::error_already_set();
}

py::object Check(const Param& p, py::object value) {
  if (!value) return value;  // an optional parameter not passed
  switch (p.kind) {
    case ArgKind::kAny:
      return value;
    case ArgKind::kText:
      if (!PyUnicode_CheckExact(value.ptr()))
        RaiseIncorrectType(p.name, "str", value, PyUnicode_Check(value.ptr()));
      return value;
    case ArgKind::kDict:
      if (!PyDict_CheckExact(value.ptr()))
        RaiseIncorrectType(p.name, "dict", value, PyDict_Check(value.ptr()));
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

size_t RequiredCount(const Signature& sig) {
  if (sig.required != Signature::kUpToFirstFallback) return sig.required;
  size_t required = 0;
  while (required < sig.params.size() && !sig.params[required].fallback) ++required;
  return required;
}

}  // namespace

std::vector<py::object> Bind(const Signature& sig, const py::args& args, const py::kwargs& kwargs,
                             size_t self_count) {
  const size_t total = sig.params.size();
  const size_t required = RequiredCount(sig);
  const char* how_many = required < total ? "at most" : "exactly";
  const size_t given = args.size() + self_count;
  if (given > total) RaiseCount(sig.name, how_many, total, given);

  std::vector<py::object> values(total);
  if (self_count > 0) values[0] = py::none();  // the instance, bound by the caller
  for (size_t i = 0; i < args.size(); ++i) values[i + self_count] = args[i];
  if (kwargs) {
    for (auto item : kwargs) {
      const std::string key = py::str(item.first);
      size_t index = total;
      for (size_t i = 0; i < total && index == total; ++i) {
        if (key == sig.params[i].name) index = i;
      }
      if (index == total) {
        RaiseTypeError(std::string(sig.name) + "() got an unexpected keyword argument '" + key +
                       "'");
      }
      if (values[index]) {
        RaiseTypeError(std::string(sig.name) + "() got multiple values for keyword argument '" +
                       key + "'");
      }
      values[index] = py::reinterpret_borrow<py::object>(item.second);
    }
  }
  for (size_t i = 0; i < total; ++i) {
    if (values[i]) continue;
    if (i < required) RaiseCount(sig.name, required < total ? "at least" : "exactly", required, i);
    values[i] = sig.params[i].fallback;
  }
  for (size_t i = self_count; i < total; ++i)
    values[i] = Check(sig.params[i], std::move(values[i]));
  return values;
}

void RequireNoArgs(const char* name, const py::args& args, const py::kwargs& kwargs) {
  if (kwargs && !kwargs.empty())
    RaiseTypeError(std::string(name) + "() takes no keyword arguments");
  if (!args.empty()) {
    RaiseTypeError(std::string(name) + "() takes no arguments (" + std::to_string(args.size()) +
                   " given)");
  }
}

}  // namespace quillon::glue
