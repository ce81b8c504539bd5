// Safety contract: see json_value.h. A conversion never fails on the
// core's side of the value: every string and member name becomes a str.
// Both directions recurse once a level and stop at kPythonDepthLimit, so no
// value (a hostile document, a list that holds itself) can run a request
// thread's stack out.
#include "bindings/common/json_value.h"

#include <cmath>

#include "bindings/common/request.h"
#include "bindings/common/text.h"

namespace quillon::glue {
namespace {

std::string TooDeep() {
  return "a value nested deeper than " + std::to_string(kPythonDepthLimit) + " levels";
}

py::object ToPythonAt(const JsonValue& value, size_t depth) {
  if (value.is_structured() && depth >= kPythonDepthLimit) throw py::value_error(TooDeep());
  switch (value.type()) {
    case JsonValue::value_t::null:
      return py::none();
    case JsonValue::value_t::boolean:
      return py::bool_(value.get<bool>());
    case JsonValue::value_t::number_integer:
      return py::int_(value.get<long long>());
    case JsonValue::value_t::number_unsigned:
      return py::int_(value.get<unsigned long long>());
    case JsonValue::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return py::none();
      return py::float_(number);
    }
    case JsonValue::value_t::string:
      return StrFromUtf8(value.get_ref<const std::string&>());
    case JsonValue::value_t::array: {
      py::list list;
      for (const JsonValue& item : value) list.append(ToPythonAt(item, depth + 1));
      return list;
    }
    case JsonValue::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items())
        dict[StrFromUtf8(key)] = ToPythonAt(item, depth + 1);
      return dict;
    }
    default:
      return py::none();
  }
}

Result<JsonValue> FromPythonAt(py::handle value, size_t depth) {
  PyObject* p = value.ptr();
  if (p == Py_None) return JsonValue(nullptr);
  if (PyBool_Check(p)) return JsonValue(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow != 0 || PyErr_Occurred()) {
      PyErr_Clear();
      return Status::InvalidArgument("a number too large to store");
    }
    return JsonValue(n);
  }
  if (PyFloat_Check(p)) return JsonValue(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) {
    std::optional<std::string> text = Utf8(value);
    if (!text) return Status::InvalidArgument("a text that is not valid");
    return JsonValue(std::move(*text));
  }
  const bool container = PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p);
  if (container && depth >= kPythonDepthLimit) return Status::InvalidArgument(TooDeep());
  if (PyDict_Check(p)) {
    JsonValue object = JsonValue::object();
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(p, &pos, &key, &item)) {
      std::optional<std::string> name = PyUnicode_Check(key) ? Utf8(key) : std::nullopt;
      if (!name) return Status::InvalidArgument("a member name that is not valid text");
      Result<JsonValue> converted = FromPythonAt(item, depth + 1);
      if (!converted.ok()) return converted;
      object[*name] = std::move(*converted);
    }
    return object;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    JsonValue array = JsonValue::array();
    for (py::handle item : value) {
      Result<JsonValue> converted = FromPythonAt(item, depth + 1);
      if (!converted.ok()) return converted;
      array.push_back(std::move(*converted));
    }
    return array;
  }
  return Status::InvalidArgument(std::string("a value of type ") + Py_TYPE(p)->tp_name +
                                 " that JSON cannot hold");
}

}  // namespace

py::object ToPython(const JsonValue& value) { return ToPythonAt(value, 0); }

Result<JsonValue> FromPython(py::handle value) { return FromPythonAt(value, 0); }

}  // namespace quillon::glue
