#include "bindings/common/request.h"

#include <cmath>
#include <limits>
#include <optional>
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

// What the framework raised when a body read ran past the request's
// max_content_length (werkzeug's RequestEntityTooLarge).
bool IsTooLarge(py::error_already_set& e) {
  py::object code = py::getattr(e.value(), "code", py::none());
  return PyLong_CheckExact(code.ptr()) && code.equal(py::int_(413));
}

// A positive int as a byte count; one past what size_t holds reads as the
// most it holds (a limit, or a Content-Length header, may be any number).
std::optional<size_t> PositiveSize(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<size_t>::max();
  if (overflow < 0 || n <= 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// The limit the request is held to, as the body check set it.
size_t RequestLimit(py::handle module) {
  py::object limit = py::getattr(module.attr("request"), "max_content_length", py::none());
  return PositiveSize(limit).value_or(kRequestBodyBytes);
}

// The body limit of the request's route: its own when its module's
// _REQUEST_BODY_LIMITS names it, else the application's
// MAX_CONTENT_LENGTH, else kRequestBodyBytes.
size_t RouteBodyLimit(py::handle module, py::handle flask, py::handle request) {
  py::object endpoint = request.attr("endpoint");
  py::object own = py::getattr(module, "_REQUEST_BODY_LIMITS", py::none());
  if (PyUnicode_Check(endpoint.ptr()) && PyDict_Check(own.ptr())) {
    py::object name = endpoint.attr("rpartition")(".")[py::int_(2)];
    if (std::optional<size_t> limit = PositiveSize(own.attr("get")(name))) return *limit;
  }
  py::object configured =
      flask.attr("current_app").attr("config").attr("get")("MAX_CONTENT_LENGTH");
  return PositiveSize(configured).value_or(kRequestBodyBytes);
}

}  // namespace

std::string BodyTooLarge(size_t limit) {
  return "Request body too large: the limit is " + std::to_string(limit) + " bytes";
}

py::object RefuseOversizedBody(py::handle module) {
  py::module_ flask = py::module_::import("flask");
  py::object request = flask.attr("request");
  const size_t limit = RouteBodyLimit(module, flask, request);
  // Held to the limit for the framework's own reads (a form upload's), a
  // framework without the per-request setting keeps the application's.
  auto hold_to = [&request](size_t bytes) {
    try {
      request.attr("max_content_length") = bytes;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
    }
  };
  bool over = false;
  py::object length = request.attr("content_length");
  if (!length.is_none()) {
    // Compared as Python ints: the header may name any number.
    over = length > py::int_(limit);
  } else if (glue::Truthy(request.attr("environ").attr("get")("wsgi.input_terminated", false))) {
    // A chunked body says its length only at its end: it is read now (and
    // kept for the handler). The framework's read stops quietly at its
    // maximum, so it may take one byte more than the limit: a body that
    // reaches it is past the limit.
    hold_to(limit < std::numeric_limits<size_t>::max() ? limit + 1 : limit);
    try {
      over = py::len(request.attr("get_data")()) > limit;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || !IsTooLarge(e)) throw;
      over = true;
    }
  }
  hold_to(limit);
  if (!over) return py::none();
  return ErrorReply(flask, BodyTooLarge(limit), 413);
}

RequestReader RequestReader::Json(py::handle module, const BodyRule& rule) {
  // Read as {}, or refused with the first problem, whenever the body is
  // not an object to take.
  RequestReader empty(py::dict(), false);
  py::object body;
  try {
    body = JsonBodyOrNone(module);
  } catch (py::error_already_set& e) {
    // Only the interpreter's own exits (Ctrl-C, SystemExit) pass: a body
    // the parser gives up on (nested deeper than it goes raises even in
    // silent mode) is the client's mistake, never the server's.
    if (!e.matches(PyExc_Exception)) throw;
    if (IsTooLarge(e)) {
      empty.Fail(BodyTooLarge(RequestLimit(module)));
      empty.error_status_ = 413;
    } else {
      empty.Fail(kNotJson);
    }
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

std::string RequestReader::PathText(const char* name, std::string_view fallback) {
  std::string text = Text(name, fallback);
  if (!PathFits(name, text)) return std::string(fallback);
  return text;
}

bool RequestReader::PathFits(const char* name, std::string_view text) {
  if (text.size() <= kPathTextBytes) return true;
  Fail(std::string(name) + " is too long (at most " + std::to_string(kPathTextBytes) + " bytes)");
  return false;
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

std::optional<std::vector<std::string>> RequestReader::OptPathTextList(const char* name) {
  std::optional<std::vector<std::string>> items = OptTextList(name);
  for (const std::string& item : items.value_or(std::vector<std::string>{})) {
    if (!PathFits(name, item)) return std::nullopt;
  }
  return items;
}

py::object RequestReader::Reject(py::handle module) const {
  return ErrorReply(module, error_, error_status_);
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
