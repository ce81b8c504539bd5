// Between JSON values of the core (nlohmann-json) and Python objects, with
// the GIL held. Objects keep their member order both ways. This is the one
// way a core value becomes a Python object (replies, records, stored
// settings).
#ifndef QUILLON_BINDINGS_COMMON_JSON_VALUE_H_
#define QUILLON_BINDINGS_COMMON_JSON_VALUE_H_

#include <pybind11/pybind11.h>

#include "core/base/json_document.h"
#include "core/base/status.h"

namespace quillon::glue {

namespace py = pybind11;

// The most lists and dicts a value converted either way may have open at
// once: room for a parsed document (at most kJsonDepthLimit) inside a
// reply or record of its own, and well below the depth at which the
// host's JSON encoder gives up on a reply.
inline constexpr size_t kPythonDepthLimit = 2 * kJsonDepthLimit;

// What json.loads would give for the document the value writes: text that
// is not UTF-8 (a folder name, a tool's message) has each ill-formed
// sequence replaced by U+FFFD, and a number that is not finite, which JSON
// cannot hold, is None. A value with more than kPythonDepthLimit arrays
// and objects open at once raises ValueError (a parsed document never has
// one: ParseJsonDocument refuses it).
py::object ToPython(const JsonValue& value);

// A dict/list/tuple/str/int/float/bool/None tree as JSON; anything else, a
// key that is not text or a text that is not valid (a lone surrogate) is an
// invalid argument naming it, and so is a value nested deeper than
// kPythonDepthLimit ("a value nested deeper than 1024 levels"; a list that
// holds itself is one).
Result<JsonValue> FromPython(py::handle value);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_JSON_VALUE_H_
