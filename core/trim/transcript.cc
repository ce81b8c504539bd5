// Safety contract: cuts are computed by walking lead bytes inside the
// given text only; the output is built once and cut once.
#include "core/trim/transcript.h"

namespace quillon::trim {
namespace {

bool IsLead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

size_t PrefixBytes(std::string_view utf8, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (IsLead(utf8[i])) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return utf8.size();
}

std::string CutContent(std::string_view content) {
  const size_t keep = PrefixBytes(content, kContentLimit);
  if (keep == content.size()) return std::string(content);
  std::string out(content.substr(0, keep));
  out += kContentCutMark;
  return out;
}

std::string BuildTranscript(std::span<const TranscriptEntry> entries) {
  std::string text;
  bool first = true;
  for (const TranscriptEntry& e : entries) {
    if (e.content.empty()) continue;
    if (!first) text.push_back('\n');
    first = false;
    text.push_back('[');
    text += e.role;
    text += "] ";
    text += CutContent(e.content);
  }
  const size_t chars = CountCodePoints(text);
  if (chars <= kTranscriptLimit) return text;
  std::string out = text.substr(PrefixBytes(text, chars - kTranscriptLimit));
  out += kOmittedNote;
  return out;
}

std::vector<size_t> ExtractPositions(size_t count) {
  std::vector<size_t> picked;
  if (count <= kExtractWhole) {
    for (size_t i = 0; i < count; ++i) picked.push_back(i);
    return picked;
  }
  for (size_t i = 0; i < kExtractHead; ++i) picked.push_back(i);
  for (size_t i = count - kExtractTail; i < count; ++i) picked.push_back(i);
  return picked;
}

}  // namespace quillon::trim
