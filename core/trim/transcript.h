// The transcript of a span of chat messages: one "[role] content" line per
// message with content, each content cut to 2000 characters, the whole cut
// to its last 8000 characters; and the mechanical extract's choice of
// messages (a short span whole, a longer one's first 3 and last 5).
// Characters are code points throughout.
//
// Safety contract: pure functions over UTF-8 text (lone surrogates in their
// three-byte form count as one character); every cut falls on a character
// boundary, so well-formed input gives well-formed output. Nothing throws
// but allocation.
#ifndef QUILLON_CORE_TRIM_TRANSCRIPT_H_
#define QUILLON_CORE_TRIM_TRANSCRIPT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/decode.h"

namespace quillon::trim {

inline constexpr size_t kContentLimit = 2000;
inline constexpr size_t kTranscriptLimit = 8000;
inline constexpr size_t kExtractWhole = 8;
inline constexpr size_t kExtractHead = 3;
inline constexpr size_t kExtractTail = 5;
inline constexpr std::string_view kContentCutMark = "...";
inline constexpr std::string_view kOmittedNote = "\n...(earlier messages omitted)";

// The byte length of the first `n` code points (all of it when shorter).
size_t PrefixBytes(std::string_view utf8, size_t n);

// A message as the transcript sees it: its role and its content, both
// already in text form. An empty content gives no line.
struct TranscriptEntry {
  std::string role;
  std::string content;
};

// The content as it stands in its line: longer than 2000 characters, its
// first 2000 followed by "...".
std::string CutContent(std::string_view content);

// The transcript of `entries`, in order.
std::string BuildTranscript(std::span<const TranscriptEntry> entries);

// Positions of the messages that the extract of a span of `count` takes.
std::vector<size_t> ExtractPositions(size_t count);

}  // namespace quillon::trim

#endif  // QUILLON_CORE_TRIM_TRANSCRIPT_H_
