// Output items as JSON text, made in C++ for the usual item: the stream's
// frames carry it, and the poll measures its page by it.
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {
namespace {

void AppendHex4(unsigned value, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(value >> shift) & 0xF]);
}

// A str as json.dumps writes it by default (ensure_ascii): the escapes
// \" \\ \n \r \t \b \f, \u00XX for other control characters and \uXXXX
// (a surrogate pair above U+FFFF) for everything outside ASCII.
void AppendJsonString(PyObject* text, std::string* out) {
  out->push_back('"');
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    switch (c) {
      case '"':
        out->append("\\\"");
        continue;
      case '\\':
        out->append("\\\\");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      case '\b':
        out->append("\\b");
        continue;
      case '\f':
        out->append("\\f");
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out->push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      const Py_UCS4 v = c - 0x10000;
      AppendHex4(0xD800 | (v >> 10), out);
      AppendHex4(0xDC00 | (v & 0x3FF), out);
    } else {
      AppendHex4(c, out);
    }
  }
  out->push_back('"');
}

}  // namespace

bool AppendItemJson(py::handle item, std::string* out) {
  if (!PyDict_CheckExact(item.ptr())) return false;
  const size_t mark = out->size();
  out->push_back('{');
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  bool first = true;
  while (PyDict_Next(item.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) {
      out->resize(mark);
      return false;
    }
    if (!first) out->append(", ");
    first = false;
    AppendJsonString(key, out);
    out->append(": ");
    AppendJsonString(value, out);
  }
  out->push_back('}');
  return true;
}

size_t ItemJsonBytes(py::handle item, std::string* scratch) {
  scratch->clear();
  if (AppendItemJson(item, scratch)) return scratch->size();
  return py::len(py::module_::import("json").attr("dumps")(item));
}

}  // namespace quillon::run_bind
