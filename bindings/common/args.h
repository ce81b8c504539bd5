// Argument binding for module functions, methods and callbacks that take
// (*args, **kwargs): parameters by position or keyword, every one checked
// when the call arrives (for a coroutine method, before the coroutine
// exists), with the interpreter's own TypeError texts.
//
// Safety contract: Bind either returns one value per parameter, in order, or
// throws py::error_already_set with a TypeError (or the error of an int()
// conversion); it touches nothing but the values it checks.
#ifndef QUILLON_BINDINGS_COMMON_ARGS_H_
#define QUILLON_BINDINGS_COMMON_ARGS_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace quillon::glue {

namespace py = pybind11;

enum class ArgKind {
  kAny,   // taken as given
  kText,  // exactly str
  kDict,  // exactly dict
  kInt,   // exact int kept; other numbers through int(); anything else refused
};

struct Param {
  Param(const char* param_name, ArgKind param_kind = ArgKind::kAny,
        py::object param_fallback = py::object())
      : name(param_name), kind(param_kind), fallback(std::move(param_fallback)) {}

  const char* name;
  ArgKind kind;
  // What an optional parameter that was not passed takes. Without one it
  // stays null (py::object()), so the body can tell "not passed" apart.
  py::object fallback;
};

struct Signature {
  // `required` when every parameter before the first fallback is required.
  static constexpr size_t kUpToFirstFallback = std::numeric_limits<size_t>::max();

  const char* name;
  std::vector<Param> params;  // for a method, the instance ("self") first
  size_t required = kUpToFirstFallback;
};

// Binds the call's arguments to `sig`: one value per parameter. `self_count`
// is 1 for a method whose instance is not in `args` (it still counts as the
// first positional argument in the messages; its slot is left None for the
// caller).
std::vector<py::object> Bind(const Signature& sig, const py::args& args, const py::kwargs& kwargs,
                             size_t self_count = 0);

// For functions without parameters: "takes no arguments" / "takes no
// keyword arguments".
void RequireNoArgs(const char* name, const py::args& args, const py::kwargs& kwargs);

// True when `value` is exactly a str.
inline bool IsExactText(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }

// A bound value or, when the parameter was not passed, `fallback`.
inline py::object Or(const py::object& value, py::object fallback) {
  return value ? value : fallback;
}

// Defines module function `sig.name` taking (*args, **kwargs): it binds
// them with `sig` and calls `body(values)`.
template <class Body>
void DefineFunction(py::module_& m, Signature sig, Body body) {
  const char* name = sig.name;
  py::cpp_function fn(
      [sig = std::move(sig), body](py::args args, py::kwargs kwargs) -> py::object {
        return body(Bind(sig, args, kwargs));
      },
      py::name(name), py::scope(m), py::sibling(py::getattr(m, name, py::none())));
  m.attr(name) = fn;
}

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_ARGS_H_
