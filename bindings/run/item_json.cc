// Output items as JSON text, made in C++ for the usual item: the stream's
// frames carry it, and the poll measures its page by it.
#include "bindings/common/json_reply.h"
#include "bindings/run/run_internal.h"

namespace quillon::run_bind {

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
    glue::AppendAsciiJsonString(out, key);
    out->append(": ");
    glue::AppendAsciiJsonString(out, value);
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
