// A reply's JSON text written from its Python objects in one pass, byte for
// byte what the application's JSON provider writes for the same value, so
// a reply built here and one built by `jsonify` cannot be told apart.
// Everything here runs with the GIL held.
#ifndef QUILLON_BINDINGS_COMMON_JSON_REPLY_H_
#define QUILLON_BINDINGS_COMMON_JSON_REPLY_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace quillon::glue {

namespace py = pybind11;

// The most lists and dicts open at once that CompactAsciiJson writes; a
// deeper value is left to the provider (which also tells a value that holds
// itself, one cut here).
inline constexpr size_t kJsonReplyDepth = 512;

// `value` as `json.dumps(value, ensure_ascii=True, separators=(",", ":"))`
// writes it, when it is made only of exact dicts with str keys, lists,
// tuples, str, int, float, bool and None within kJsonReplyDepth; nullopt
// for anything else (a subclass, another key, another type), which the
// caller leaves to the provider. Runs no Python code.
std::optional<std::string> CompactAsciiJson(py::handle value);

// `text`, an exact str, as json.dumps writes a str with ensure_ascii (its
// default): printable ASCII as it is, the escapes \" \\ \n \r \t \b \f,
// and \u with four lowercase hex digits for everything else (a surrogate
// pair past U+FFFF; a lone surrogate as itself).
void AppendAsciiJsonString(std::string* out, PyObject* text);

// The JSON response for `value`: `jsonify(value)` through the module's
// binding. When that binding is Flask's own and the application's provider
// is Flask's default one (its `response` and `dumps` not replaced on the
// instance or the class) set for compact, ASCII-only text with members in
// the order given (the host's settings), the text is written by
// CompactAsciiJson and handed to the application's response class as the
// provider does (a trailing newline, its mimetype); in every other case the
// binding is called.
py::object JsonResponse(py::handle module, py::handle value);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_JSON_REPLY_H_
