// Argument binding with the interpreter's TypeError texts (contract in
// args.h): messages are formatted into a bounded buffer; names are cut at
// 200 characters as the interpreter cuts them.
#include "bindings/symbol_atlas/args.h"

#include <cstdio>

namespace quillon::atlas {
namespace {

// Every wrong call ends here as a TypeError, the type the interpreter itself raises for a bad
// call.
[[noreturn]] void Raise(const std::string& text) { throw py::type_error(text); }

// Precision caps bound each part (name 200 characters, `how` 8, which just fits "at least"), so
// the text fits buf; e.g. "f() takes exactly 1 positional argument (2 given)".
std::string TakesMessage(const Signature& sig, const char* how, size_t number, size_t given) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.200s() takes %.8s %zu positional argument%.1s (%zu given)", sig.name, how,
                number, number == 1 ? "" : "s", given);
  return buf;
}

}  // namespace

std::vector<py::object> BindArgs(const Signature& sig, const py::args& args, const py::kwargs& kwargs,
                                 size_t self_count) {
  const size_t n = sig.params.size();
  const size_t given = args.size() + self_count;
  const bool has_kwargs = kwargs && kwargs.size() > 0;
  // With keywords present, too few positionals is not yet an error, since keywords may fill the
  // rest; the check after the keyword loop decides.
  if (given > n || (!has_kwargs && given < sig.required)) {
    // Example: three parameters, one required, four given reads "at most 3".
    if (sig.required == n) Raise(TakesMessage(sig, "exactly", n, given));
    if (given < sig.required) Raise(TakesMessage(sig, "at least", sig.required, given));
    Raise(TakesMessage(sig, "at most", n, given));
  }
  std::vector<py::object> values(n);
  // This placeholder makes the object's slot count as filled in the required check below.
  if (self_count > 0) values[0] = py::none();  // the object itself, bound by the caller
  for (size_t i = 0; i < args.size(); ++i) values[i + self_count] = py::reinterpret_borrow<py::object>(args[i]);
  if (!has_kwargs) return values;
  for (auto [key, value] : kwargs) {
    const std::string k = py::cast<std::string>(py::str(key));
    size_t at = n;
    for (size_t i = 0; i < n; ++i) {
      if (k == sig.params[i]) {
        at = i;
        break;
      }
    }
    if (at == n) Raise(std::string(sig.name) + "() got an unexpected keyword argument '" + k + "'");
    // A keyword naming a slot already filled by position (self's included) is a duplicate.
    if (at < given) Raise(std::string(sig.name) + "() got multiple values for keyword argument '" + k + "'");
    values[at] = py::reinterpret_borrow<py::object>(value);
  }
  for (size_t i = 0; i < sig.required; ++i) {
    // The first unfilled required index is reported as given: params (a, b, c), two required,
    // f(c=1) stops at 0, "at least 2 … (0 given)".
    if (!values[i]) Raise(TakesMessage(sig, sig.required == n ? "exactly" : "at least", sig.required, i));
  }
  return values;
}

}  // namespace quillon::atlas
