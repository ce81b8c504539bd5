#include "bindings/common/request.h"

#include <cmath>
#include <vector>

#include "bindings/common/flask_glue.h"
#include "core/base/strings.h"

namespace quillon::glue {

bool HoldsNonJsonNumber(py::handle value) {
  // Iterative, so a body nested as deep as the parser allows cannot
  // exhaust the C stack here.
  std::vector<py::handle> pending{value};
  while (!pending.empty()) {
    py::handle item = pending.back();
    pending.pop_back();
    if (PyFloat_Check(item.ptr())) {
      if (!std::isfinite(PyFloat_AS_DOUBLE(item.ptr()))) return true;
    } else if (PyDict_Check(item.ptr())) {
      PyObject* key = nullptr;
      PyObject* member = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(item.ptr(), &pos, &key, &member)) pending.push_back(member);
    } else if (PyList_Check(item.ptr())) {
      const Py_ssize_t n = PyList_GET_SIZE(item.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) pending.push_back(PyList_GET_ITEM(item.ptr(), i));
    }
  }
  return false;
}

namespace {

// The body as the framework parses it, or None; *unreadable when the parser
// gave up (a body nested deeper than it goes raises even in silent mode).
py::object ParsedBody(py::handle module, bool* unreadable) {
  *unreadable = false;
  try {
    return JsonBodyOrNone(module);
  } catch (py::error_already_set& e) {
    // Only the interpreter's own exits (Ctrl-C, SystemExit) pass.
    if (!e.matches(PyExc_Exception)) throw;
    *unreadable = true;
    return py::none();
  }
}

}  // namespace

RequestReader RequestReader::Json(py::handle module, const BodyRule& rule) {
  // Read as {}, or refused with the first problem, whenever the body is
  // not an object to take.
  RequestReader empty(py::dict(), false);
  bool unreadable = false;
  py::object body =
      rule.unreadable_refused ? ParsedBody(module, &unreadable) : JsonBodyOrNone(module);
  if (unreadable) {
    empty.Fail(kNotJson);
    return empty;
  }
  if (body.is_none()) {
    if (rule.missing_refusal != nullptr) empty.Fail(rule.missing_refusal);
    return empty;
  }
  if (HoldsNonJsonNumber(body)) {
    empty.Fail(kNonJsonNumber);
    return empty;
  }
  if (rule.false_reads_empty && !glue::Truthy(body)) return empty;
  if (!PyDict_Check(body.ptr())) {
    empty.Fail(kNotObject);
    return empty;
  }
  return RequestReader(std::move(body), false);
}

RequestReader RequestReader::Body(py::handle module, bool object_required) {
  return Json(module, {.missing_refusal = object_required ? kNotObject : nullptr});
}

RequestReader RequestReader::BodyOrEmptyWhenFalse(py::handle module) {
  return Json(module, {.false_reads_empty = true});
}

RequestReader RequestReader::Query(py::handle module) {
  return RequestReader(module.attr("request").attr("args"), true);
}

bool RequestReader::SaysJson(py::handle module) {
  return glue::Truthy(module.attr("request").attr("is_json"));
}

bool RequestReader::Has(const char* name) const {
  return members_.attr("__contains__")(name).cast<bool>();
}

py::object RequestReader::Raw(const char* name) const { return members_.attr("get")(name); }

py::dict RequestReader::Members() const {
  if (query_) throw py::type_error("a query string has no body members");
  return py::reinterpret_borrow<py::dict>(members_);
}

void RequestReader::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

std::optional<std::string> RequestReader::OptText(const char* name) {
  py::object value = Raw(name);
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    Fail(std::string(name) + " must be text");
    return std::nullopt;
  }
  std::optional<std::string> text = Utf8(value);
  if (!text) Fail(std::string(name) + " is not valid text");
  return text;
}

std::string RequestReader::Text(const char* name, std::string_view fallback) {
  std::optional<std::string> text = OptText(name);
  return text ? std::move(*text) : std::string(fallback);
}

bool RequestReader::Truthy(const char* name, bool fallback) {
  if (!Has(name)) return fallback;
  const int truth = PyObject_IsTrue(Raw(name).ptr());
  if (truth < 0) {
    PyErr_Clear();
    Fail(std::string(name) + " must be true or false");
    return fallback;
  }
  return truth == 1;
}

bool RequestReader::Bool(const char* name, bool fallback) {
  py::object value = Raw(name);
  if (value.is_none()) return fallback;
  if (query_) {
    const std::optional<std::string> text = Utf8(value);
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
  } else if (PyBool_Check(value.ptr())) {
    return value.ptr() == Py_True;
  }
  Fail(std::string(name) + " must be true or false");
  return fallback;
}

std::optional<long long> RequestReader::OptInt(const char* name) {
  py::object value = Raw(name);
  if (value.is_none()) return std::nullopt;
  if (query_) {
    const std::optional<std::string> text = Utf8(value);
    if (text) {
      if (std::optional<long long> n = text::ParseInt(*text)) return n;
    }
  } else if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && !PyErr_Occurred()) return n;
    PyErr_Clear();
  }
  Fail(std::string(name) + " must be an integer");
  return std::nullopt;
}

std::optional<double> RequestReader::OptNumber(const char* name) {
  py::object value = Raw(name);
  if (value.is_none()) return std::nullopt;
  if (!query_ && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) &&
      !PyBool_Check(value.ptr())) {
    const double n = PyFloat_AsDouble(value.ptr());
    if (!PyErr_Occurred()) return n;
    PyErr_Clear();
  }
  Fail(std::string(name) + " must be a number");
  return std::nullopt;
}

std::optional<std::vector<std::string>> RequestReader::OptTextList(const char* name) {
  py::object value = Raw(name);
  if (value.is_none()) return std::nullopt;
  const std::string problem = std::string(name) + " must be a list of texts";
  if (query_ || !py::isinstance<py::list>(value)) {
    Fail(problem);
    return std::nullopt;
  }
  std::vector<std::string> items;
  for (py::handle item : value) {
    if (!PyUnicode_Check(item.ptr())) {
      Fail(problem);
      return std::nullopt;
    }
    std::optional<std::string> text = Utf8(item);
    if (!text) {
      Fail(std::string(name) + " is not valid text");
      return std::nullopt;
    }
    items.push_back(std::move(*text));
  }
  return items;
}

py::object RequestReader::Reject(py::handle module, int status) const {
  // Malformed input whatever a handler answers its other refusals with.
  if (error_ == kNonJsonNumber) status = 400;
  return ErrorReply(module, error_, status);
}

int HttpStatusOf(const Status& status) {
  // Every code is named, so a new one cannot fall into 500 unnoticed.
  switch (status.code()) {
    case StatusCode::kInvalidArgument:
      return 400;
    case StatusCode::kPermissionDenied:
      return 403;
    case StatusCode::kNotFound:
      return 404;
    case StatusCode::kConflict:
      return 409;
    case StatusCode::kResourceExhausted:
      return 429;
    case StatusCode::kTimeout:
      return 504;
    case StatusCode::kOk:
    case StatusCode::kFailed:
    case StatusCode::kIoError:
      return 500;
  }
  return 500;
}

py::object StatusReply(py::handle module, const Status& status) {
  return ErrorReply(module, status.message(), HttpStatusOf(status));
}

py::object StatusReply(py::handle module, const Status& status, const py::dict& members) {
  py::dict reply = py::reinterpret_steal<py::dict>(PyDict_Copy(members.ptr()));
  if (!reply) throw py::error_already_set();
  reply["error"] = status.message();
  return Reply(module, reply, HttpStatusOf(status));
}

std::optional<std::string> QueryValue(py::handle module, const char* name) {
  return Utf8(module.attr("request").attr("args").attr("get")(name));
}

py::object UploadedFile(py::handle module, const char* name) {
  return module.attr("request").attr("files").attr("get")(name);
}

std::string RemoteAddress(py::handle module) {
  return Utf8(module.attr("request").attr("remote_addr")).value_or("");
}

}  // namespace quillon::glue
