// routes.history_trim: reading the host's chat messages (plain Python
// mappings) for the estimate and the transcript. Everything here runs with
// the GIL held, except the character counting, which EstimatePerMessage
// does once, without the GIL, over texts it holds references to.
#ifndef QUILLON_BINDINGS_HISTORY_TRIM_PY_MESSAGES_H_
#define QUILLON_BINDINGS_HISTORY_TRIM_PY_MESSAGES_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/text.h"

namespace quillon::trim_bind {

namespace py = pybind11;

// The keys read from the host's records, interned once for the life of the
// process.
struct Keys {
  PyObject* role;
  PyObject* content;
  PyObject* tool_result;
  PyObject* type;
  PyObject* text;
  PyObject* timestamp;
  PyObject* messages;
  PyObject* cut_time;
  PyObject* created_at;
  PyObject* max_context;
  PyObject* tool;  // the role value, not a key
};
const Keys& K();

// `mapping.get(key, fallback)`: a plain lookup for dicts, the object's own
// `get` otherwise (so a value that is not a mapping fails as it would in
// Python).
py::object Get(py::handle mapping, PyObject* key, py::handle fallback = py::none());

// Python truthiness; raises what `bool(value)` raises.
bool Truthy(py::handle value);

// The estimate of one value given as a text: 0 when absent; a TypeError
// when present but not a str.
uint64_t EstimateText(py::handle text);

// The estimate of each message of `messages` (an iterable, walked once),
// its flat 3 included.
std::vector<uint64_t> EstimatePerMessage(py::handle messages);

// The transcript of `messages` (an iterable, walked once).
py::str MessagesToText(py::handle messages);

// The mechanical extract of `messages` (a sized, indexable sequence).
py::str SimpleExtract(py::handle messages);

}  // namespace quillon::trim_bind

#endif  // QUILLON_BINDINGS_HISTORY_TRIM_PY_MESSAGES_H_
