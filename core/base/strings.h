// Small text helpers shared by the whole core. Each name says exactly which
// characters it treats how, because the callers differ (git's output, shell
// words, Python's str.strip()) and a near-miss copy is how bugs creep in.
#ifndef QUILLON_CORE_BASE_STRINGS_H_
#define QUILLON_CORE_BASE_STRINGS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::text {

// '0'..'9' only (no locale, no other digits).
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of ASCII digits.
bool AllAsciiDigits(std::string_view s);

// Python's str.isspace() for ASCII: space, \t \n \v \f \r and \x1c..\x1f.
constexpr bool IsPythonSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// C's isspace() in the C locale: space and \t \n \v \f \r.
constexpr bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);

// str.strip() / rstrip() / lstrip() with no argument, for ASCII text.
std::string_view StripPythonSpace(std::string_view s);
std::string_view RStripPythonSpace(std::string_view s);
std::string_view LStripPythonSpace(std::string_view s);

// Leading and trailing C-locale blanks (IsCSpace) removed.
std::string_view StripCSpace(std::string_view s);

// Splits at '\n'; a '\r' before it is dropped too. A final line end does
// not start an empty last line; "" gives no lines (like str.splitlines()
// for \n and \r\n text).
std::vector<std::string_view> SplitLines(std::string_view text);

// Splits at every `sep`, keeping empty fields (like str.split(sep)).
std::vector<std::string_view> SplitOn(std::string_view text, char sep);

// A whole decimal integer with an optional sign and nothing else (no
// blanks); nullopt when it is not one or does not fit.
std::optional<long long> ParseInt(std::string_view text);

// ParseInt with C-locale blanks (IsCSpace) allowed around the number, as
// settings and tool output write it (" 8080\n").
std::optional<long long> ParseIntBlanksAround(std::string_view text);

// The longest prefix of `s` of at most `max_bytes` bytes that ends at the
// start of a UTF-8 character (never half of one): a text cut to a byte
// budget. Only continuation bytes are stepped back over, so any bytes are
// safe to cut.
std::string_view Utf8PrefixBytes(std::string_view s, std::size_t max_bytes);

// Standard base64 (RFC 4648: padded, no line breaks).
std::string Base64Encode(std::string_view bytes);

}  // namespace quillon::text

#endif  // QUILLON_CORE_BASE_STRINGS_H_
