// Argument binding for the bridge's functions, methods and callbacks, with
// the interpreter's own error texts: every entry point checks all of its
// arguments when it is called (for a coroutine method, before the coroutine
// exists) and raises TypeError before anything runs.
//
// Safety contract: Bind either returns one value per parameter, in order, or
// throws py::error_already_set with a TypeError (or the error of an int()
// conversion); it never touches anything else.
#ifndef QUILLON_BINDINGS_MIREL_BRIDGE_ARGS_H_
#define QUILLON_BINDINGS_MIREL_BRIDGE_ARGS_H_

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace quillon::bridge_bind {

namespace py = pybind11;

enum class ArgKind {
  kAny,   // taken as given
  kText,  // exactly str
  kDict,  // exactly dict
  kInt,   // exact int kept; other numbers through int(); anything else refused
};

struct Param {
  const char* name;
  ArgKind kind = ArgKind::kAny;
  // The default when the parameter is optional (py::object() = required).
  py::object fallback = py::object();
};

struct Signature {
  const char* name;
  std::vector<Param> params;  // for a method the instance comes first
};

// Binds `args`/`kwargs` to `sig`: one value per parameter.
std::vector<py::object> Bind(const Signature& sig, const py::args& args, const py::kwargs& kwargs);

// For functions without parameters: "takes no arguments" / "takes no
// keyword arguments".
void RequireNoArgs(const char* name, const py::args& args, const py::kwargs& kwargs);

// True when `value` is exactly a str.
inline bool IsExactText(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }

}  // namespace quillon::bridge_bind

#endif  // QUILLON_BINDINGS_MIREL_BRIDGE_ARGS_H_
