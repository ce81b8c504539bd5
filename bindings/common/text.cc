// Safety contract: see text.h.
#include "bindings/common/text.h"

namespace quillon::glue {
namespace {

// The str's UTF-8 when it has no lone surrogate (CPython keeps it with the
// str afterwards), else nullopt with no error set. TypeError when `text`
// is no str.
std::optional<std::string_view> CachedUtf8(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(std::string("expected str, not ") + Py_TYPE(text.ptr())->tp_name);
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
    return std::string_view(data, static_cast<size_t>(size));
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

std::string WithSurrogatesEncoded(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (bytes == nullptr) throw py::error_already_set();
  const py::object holder = py::reinterpret_steal<py::object>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str Decode(std::string_view utf8, const char* errors) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), errors);
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace

std::optional<std::string> Utf8(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  const std::optional<std::string_view> text = CachedUtf8(value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string Utf8ReplacingSurrogates(py::handle text) {
  if (const std::optional<std::string_view> plain = CachedUtf8(text)) return std::string(*plain);
  std::string out = WithSurrogatesEncoded(text);
  // Encoded from a str, the bytes are well-formed but for the surrogates'
  // forms: 0xED followed by 0xA0..0xBF (0xED never continues a sequence).
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xED &&
        static_cast<unsigned char>(out[i + 1]) >= 0xA0) {
      out.replace(i, 3, kReplacement, 3);
      i += 2;
    }
  }
  return out;
}

std::string Utf8KeepingSurrogates(py::handle text) {
  if (const std::optional<std::string_view> plain = CachedUtf8(text)) return std::string(*plain);
  return WithSurrogatesEncoded(text);
}

py::str StrFromUtf8(std::string_view utf8) { return Decode(utf8, "replace"); }

py::str StrKeepingSurrogates(std::string_view utf8) { return Decode(utf8, "surrogatepass"); }

}  // namespace quillon::glue
