// Turning a child's raw output bytes into the text that replies carry.
#ifndef QUILLON_CORE_BASE_DECODE_H_
#define QUILLON_CORE_BASE_DECODE_H_

#include <string>
#include <string_view>

namespace quillon {

// Valid UTF-8 is copied; each maximal ill-formed subpart becomes U+FFFD,
// the same substitution CPython's "replace" error handler makes.
std::string DecodeUtf8Lossy(std::string_view bytes);

// CR LF pairs and lone CRs become LF (progress lines end in a bare CR).
std::string NormalizeNewlines(std::string_view text);

// Both of the above: what every captured stream goes through.
std::string DecodeOutput(std::string_view bytes);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_DECODE_H_
