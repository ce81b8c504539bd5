#include "bindings/common/process_shared.h"

#include <pybind11/pybind11.h>

namespace quillon::glue {

namespace py = pybind11;

void* ShareAcrossModules(const char* attr, const char* capsule, void* own,
                         const std::function<void()>& on_first) {
  py::module_ sys = py::module_::import("sys");
  if (py::hasattr(sys, attr)) {
    py::object shared = sys.attr(attr);
    void* object = PyCapsule_GetPointer(shared.ptr(), capsule);
    if (object == nullptr) throw py::error_already_set();
    return object;
  }
  if (on_first) on_first();
  sys.attr(attr) = py::capsule(own, capsule);
  return own;
}

}  // namespace quillon::glue
