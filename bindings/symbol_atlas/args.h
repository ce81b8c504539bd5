// The calling convention of the module's functions: parameters by position
// or keyword, checked before any work, with the interpreter's own TypeError
// texts. Nothing here touches the arguments' values.
#ifndef QUILLON_BINDINGS_SYMBOL_ATLAS_ARGS_H_
#define QUILLON_BINDINGS_SYMBOL_ATLAS_ARGS_H_

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace quillon::atlas {

namespace py = pybind11;

struct Signature {
  const char* name;
  std::vector<const char*> params;  // for a method, "self" first
  size_t required;
};

// Binds the call's arguments to the signature's parameters. `self_count`
// is 1 for a method (its object counts as the first positional argument
// but is not in `args`). Missing optional parameters are left null
// (py::object()). Raises TypeError for a wrong call.
std::vector<py::object> BindArgs(const Signature& sig, const py::args& args, const py::kwargs& kwargs,
                                 size_t self_count = 0);

// Defines module function `name` taking (*args, **kwargs) that binds them
// with `sig` and calls `body(values)`.
template <class Body>
void DefineFunction(py::module_& m, Signature sig, Body body) {
  py::cpp_function fn(
      [sig, body](py::args args, py::kwargs kwargs) -> py::object {
        return body(BindArgs(sig, args, kwargs));
      },
      py::name(sig.name), py::scope(m), py::sibling(py::getattr(m, sig.name, py::none())));
  m.attr(sig.name) = fn;
}

// A value or, when it was not passed, `fallback`.
inline py::object Or(const py::object& value, py::object fallback) { return value ? value : fallback; }

}  // namespace quillon::atlas

#endif  // QUILLON_BINDINGS_SYMBOL_ATLAS_ARGS_H_
