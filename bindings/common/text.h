// The one text rule between Python's str and the core's UTF-8.
//
// A str may hold code points UTF-8 cannot encode: lone surrogates (from a
// "\udc80" escape in JSON, or a file name decoded with surrogateescape).
// What becomes of them depends only on what the text is for, and each case
// has its named variant here; no module converts text by itself.
//   - Utf8: input that must be text (request members, host values): a str
//     holding one is not text at all.
//   - Utf8ReplacingSurrogates: text shown or sent on (message text,
//     prompts, log lines): each lone surrogate becomes U+FFFD.
//   - Utf8KeepingSurrogates: text that is measured, cut or masked and then
//     handed back as a str: each lone surrogate keeps its three-byte form,
//     and StrKeepingSurrogates gives it back unchanged.
// The way back: StrFromUtf8 for bytes from outside (ill-formed sequences
// become U+FFFD), StrKeepingSurrogates for the three-byte forms above.
//
// Safety contract: GIL held; nothing here raises for a str's contents,
// only for a value that is not a str where one is required (TypeError) or
// for memory.
#ifndef QUILLON_BINDINGS_COMMON_TEXT_H_
#define QUILLON_BINDINGS_COMMON_TEXT_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillon::glue {

namespace py = pybind11;

// `value` as UTF-8, or nullopt when it is not a str or holds a lone
// surrogate.
std::optional<std::string> Utf8(py::handle value);

// The str `text` as UTF-8, each lone surrogate as U+FFFD.
std::string Utf8ReplacingSurrogates(py::handle text);

// The str `text` as UTF-8, each lone surrogate in its three-byte form.
std::string Utf8KeepingSurrogates(py::handle text);

// UTF-8 as a str, each ill-formed sequence as U+FFFD.
py::str StrFromUtf8(std::string_view utf8);

// UTF-8 whose lone surrogates are in their three-byte form (what
// Utf8KeepingSurrogates makes) as a str; other ill-formed bytes raise
// UnicodeDecodeError.
py::str StrKeepingSurrogates(std::string_view utf8);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_TEXT_H_
