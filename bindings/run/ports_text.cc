#include "bindings/run/run_text.h"

namespace quillon::run_bind {

std::string StrBytes(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be str, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  }
  py::bytes bytes = py::reinterpret_borrow<py::object>(value).attr("encode")("utf-8",
                                                                             "surrogatepass");
  return std::string(bytes);
}

std::string TextOf(py::handle value) { return StrBytes(py::str(value), "text"); }

py::set PortsToSet(const std::set<int>& ports) {
  py::set set;
  for (int port : ports) set.add(py::int_(port));
  return set;
}

}  // namespace quillon::run_bind
