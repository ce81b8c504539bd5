// Turning a child's raw output bytes into the text that replies carry.
#ifndef QUILLON_CORE_BASE_DECODE_H_
#define QUILLON_CORE_BASE_DECODE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// Valid UTF-8 is copied; each maximal ill-formed subpart becomes U+FFFD,
// the same substitution CPython's "replace" error handler makes.
std::string DecodeUtf8Lossy(std::string_view bytes);
// The same, appended to *out (well-formed runs are copied whole).
void AppendUtf8Lossy(std::string_view bytes, std::string* out);

// How many bytes at the start of `bytes` are ASCII.
size_t AsciiPrefix(std::string_view bytes);
// How many characters UTF-8 text holds: every byte but a continuation byte
// (10xxxxxx) starts one, so bytes that are not UTF-8 count one each.
size_t CountCodePoints(std::string_view utf8);
// The UTF-8 sequence whose lead is bytes[i]: its length, with *whole true;
// or, when it is ill-formed there, the length of the maximal ill-formed
// subpart (what one U+FFFD stands for), with *whole false. At least 1.
size_t Utf8SequenceAt(std::string_view bytes, size_t i, bool* whole);

// CR LF pairs and lone CRs become LF (progress lines end in a bare CR).
std::string NormalizeNewlines(std::string_view text);

// Both of the above: what every captured stream goes through.
std::string DecodeOutput(std::string_view bytes);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_DECODE_H_
