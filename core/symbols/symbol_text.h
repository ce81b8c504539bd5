// Character-level text rules of the symbol index on valid UTF-8 (every text
// here has been through DecodeUtf8Lossy): cutting to N characters, Python's
// str.strip() white space, and the upper-case-name test of constants.
// Nothing here reads past its input or splits a character.
#ifndef QUILLON_CORE_SYMBOLS_SYMBOL_TEXT_H_
#define QUILLON_CORE_SYMBOLS_SYMBOL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::symbols {

// The first `n` characters (code points) of `text`.
std::string_view CutChars(std::string_view text, size_t n);

// Number of code points.
size_t CountChars(std::string_view text);

// Python's str.strip() / str.rstrip() with no argument (Unicode white space).
std::string_view StripSpace(std::string_view text);
std::string_view RStripSpace(std::string_view text);

// The part before the first `c` (all of it when there is none).
std::string_view Before(std::string_view text, char c);

enum class UpperCase { kYes, kNo, kUndecided };

// Whether `name` equals its own upper-casing. Decided here for ASCII names;
// a name with other characters is kUndecided (full Unicode case mapping,
// where "ß" upper-cases to "SS", is left to the caller's runtime).
UpperCase IsUpperCaseName(std::string_view name);

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_SYMBOL_TEXT_H_
