// Safety contract: see json_reply.h. The writer reads Python objects with
// the GIL held and calls no Python code (no __repr__, __bool__ or
// iteration protocol of a type it does not know), so nothing can change a
// value while it is written; anything it does not know exactly, and every
// failure (a too-large int, a deep or self-holding value, no memory), goes
// to the provider, which answers as it always did.
#include "bindings/common/json_reply.h"

#include <charconv>
#include <cmath>

namespace quillon::glue {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void PutUnitEscape(std::string* out, Py_UCS4 unit) {
  const char escape[] = {'\\',
                         'u',
                         kHexDigits[(unit >> 12) & 0xf],
                         kHexDigits[(unit >> 8) & 0xf],
                         kHexDigits[(unit >> 4) & 0xf],
                         kHexDigits[unit & 0xf]};
  out->append(escape, sizeof escape);
}

// One character as the ASCII-only encoder writes it: printable ASCII
// itself, the two-letter escapes where JSON has them, every other one as
// \u with four lowercase hex digits (a surrogate pair past U+FFFF).
void PutChar(std::string* out, Py_UCS4 c) {
  if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
    out->push_back(static_cast<char>(c));
    return;
  }
  switch (c) {
    case '\\':
      out->append("\\\\");
      return;
    case '"':
      out->append("\\\"");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default:
      break;
  }
  if (c >= 0x10000) {
    const Py_UCS4 v = c - 0x10000;
    PutUnitEscape(out, 0xd800 | ((v >> 10) & 0x3ff));
    PutUnitEscape(out, 0xdc00 | (v & 0x3ff));
    return;
  }
  PutUnitEscape(out, c);
}

}  // namespace

void AppendAsciiJsonString(std::string* out, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  out->push_back('"');
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* chars = static_cast<const Py_UCS1*>(data);
    Py_ssize_t plain = 0;  // a run of characters written as they are
    for (Py_ssize_t i = 0; i < length; ++i) {
      const Py_UCS1 c = chars[i];
      if (c >= ' ' && c <= '~' && c != '\\' && c != '"') continue;
      out->append(reinterpret_cast<const char*>(chars + plain), static_cast<size_t>(i - plain));
      PutChar(out, c);
      plain = i + 1;
    }
    out->append(reinterpret_cast<const char*>(chars + plain), static_cast<size_t>(length - plain));
  } else {
    for (Py_ssize_t i = 0; i < length; ++i) PutChar(out, PyUnicode_READ(kind, data, i));
  }
  out->push_back('"');
}

namespace {

bool PutInt(std::string* out, PyObject* number) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow == 0 && !(small == -1 && PyErr_Occurred())) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, small);
    out->append(digits, written.ptr);
    return true;
  }
  PyErr_Clear();
  // A big int as int.__repr__ writes it (past the interpreter's digit
  // limit that raises, and the provider raises the same).
  PyObject* text = PyLong_Type.tp_repr(number);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 != nullptr) out->append(utf8, static_cast<size_t>(size));
  Py_DECREF(text);
  if (utf8 == nullptr) PyErr_Clear();
  return utf8 != nullptr;
}

bool PutFloat(std::string* out, PyObject* number) {
  const double value = PyFloat_AS_DOUBLE(number);
  if (std::isnan(value)) {
    out->append("NaN");
    return true;
  }
  if (std::isinf(value)) {
    out->append(value > 0 ? "Infinity" : "-Infinity");
    return true;
  }
  // float.__repr__: the shortest text that reads back as the same number.
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out->append(text);
  PyMem_Free(text);
  return true;
}

bool Put(std::string* out, PyObject* value, size_t depth);

bool PutItems(std::string* out, PyObject* const* items, Py_ssize_t count, size_t depth) {
  out->push_back('[');
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i > 0) out->push_back(',');
    if (!Put(out, items[i], depth)) return false;
  }
  out->push_back(']');
  return true;
}

bool Put(std::string* out, PyObject* value, size_t depth) {
  if (value == Py_None) {
    out->append("null");
  } else if (value == Py_True) {
    out->append("true");
  } else if (value == Py_False) {
    out->append("false");
  } else if (PyUnicode_CheckExact(value)) {
    AppendAsciiJsonString(out, value);
  } else if (PyLong_CheckExact(value)) {
    return PutInt(out, value);
  } else if (PyFloat_CheckExact(value)) {
    return PutFloat(out, value);
  } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
    if (depth >= kJsonReplyDepth) return false;
    // The list is not changed while it is written: nothing here runs
    // Python code or lets the GIL go.
    return PutItems(out, PySequence_Fast_ITEMS(value), PySequence_Fast_GET_SIZE(value), depth + 1);
  } else if (PyDict_CheckExact(value)) {
    if (depth >= kJsonReplyDepth) return false;
    out->push_back('{');
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    bool first = true;
    while (PyDict_Next(value, &position, &key, &member)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (!first) out->push_back(',');
      first = false;
      AppendAsciiJsonString(out, key);
      out->push_back(':');
      if (!Put(out, member, depth + 1)) return false;
    }
    out->push_back('}');
  } else {
    return false;
  }
  return true;
}

// What the fast path needs of Flask, looked up once per process (and kept
// for its life: no reference is dropped at exit, when Python may be gone).
struct FlaskJson {
  py::object jsonify;
  py::object current_app;
  py::object default_provider;
  // The provider's own `response` and `dumps` (None when what the class
  // holds is not Flask's function: then the provider writes every reply).
  py::object response;
  py::object dumps;
};

// The function the provider class `cls` holds as `name` when it is the one
// Flask defines there, else None.
py::object FlasksOwnFunction(py::handle cls, const char* name) {
  py::object function = cls.attr("__dict__").attr("get")(name);
  if (!PyFunction_Check(function.ptr()) || py::hasattr(function, "__wrapped__")) return py::none();
  const bool flasks = py::str(function.attr("__module__")).equal(py::str("flask.json.provider")) &&
                      py::str(function.attr("__qualname__"))
                          .equal(py::str(std::string("DefaultJSONProvider.") + name));
  return flasks ? function : py::none();
}

const FlaskJson& Flask() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<FlaskJson> storage;
  return storage
      .call_once_and_store_result([] {
        py::module_ flask = py::module_::import("flask");
        py::object provider =
            py::module_::import("flask.json.provider").attr("DefaultJSONProvider");
        return FlaskJson{flask.attr("jsonify"), flask.attr("current_app"), provider,
                         FlasksOwnFunction(provider, "response"),
                         FlasksOwnFunction(provider, "dumps")};
      })
      .get_stored();
}

// Whether `provider.<name>` is Flask's `own` function bound to it: neither
// the instance nor the class has it replaced since (an owner who did wants
// their method to write the reply).
bool FlasksOwnMethod(py::handle provider, const char* name, const py::object& own) {
  if (own.is_none()) return false;
  py::object bound = provider.attr(name);
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own.ptr() &&
         PyMethod_GET_SELF(bound.ptr()) == provider.ptr();
}

}  // namespace

std::optional<std::string> CompactAsciiJson(py::handle value) {
  try {
    std::string out;
    if (!Put(&out, value.ptr(), 0)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

py::object JsonResponse(py::handle module, py::handle value) {
  py::object jsonify = module.attr("jsonify");
  const FlaskJson& flask = Flask();
  if (!jsonify.is(flask.jsonify)) return jsonify(value);
  py::object app = flask.current_app.attr("_get_current_object")();
  py::object provider = app.attr("json");
  if (!py::type::of(provider).is(flask.default_provider) ||
      !FlasksOwnMethod(provider, "response", flask.response) ||
      !FlasksOwnMethod(provider, "dumps", flask.dumps)) {
    return jsonify(value);
  }
  // The provider's own reading of its settings: indented when `compact`
  // is False, or None in debug mode; else compact.
  py::object compact = provider.attr("compact");
  const bool indented =
      (compact.is_none() && py::bool_(app.attr("debug"))) || compact.is(py::bool_(false));
  if (indented || !py::bool_(provider.attr("ensure_ascii")) ||
      py::bool_(provider.attr("sort_keys"))) {
    return jsonify(value);
  }
  std::optional<std::string> text = CompactAsciiJson(value);
  if (!text) return jsonify(value);
  text->push_back('\n');
  return app.attr("response_class")(py::bytes(*text),
                                    py::arg("mimetype") = provider.attr("mimetype"));
}

}  // namespace quillon::glue
