// libFuzzer target: the output decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/decode.h"
#include "core/testing/fuzz_check.h"

namespace {

using quillon::test::Check;

// Line ends in the raw bytes: CR LF, a lone CR or a lone LF count once.
std::size_t LineEnds(std::string_view bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++n;
    } else if (bytes[i] == '\r') {
      ++n;
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
  }
  return n;
}

// The plain per-byte decoder that the bulk one must agree with.
std::string ReferenceDecode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool whole = false;
    const std::size_t taken = quillon::Utf8SequenceAt(bytes, i, &whole);
    out += whole ? std::string(bytes.substr(i, taken)) : std::string("\xEF\xBF\xBD");
    i += taken;
  }
  return out;
}

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (char d : text) n += d == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = quillon::DecodeUtf8Lossy(bytes);
  Check(text == ReferenceDecode(bytes));
  Check(quillon::AsciiPrefix(bytes) <= bytes.size());
  // Valid UTF-8 is copied as it is, so the result decodes to itself.
  Check(quillon::DecodeUtf8Lossy(text) == text);
  Check(text.size() <= 3 * size);  // at worst one U+FFFD per byte
  // ASCII bytes are never swallowed into a replacement.
  for (char c : {'\n', '\r', '\0', 'a'}) Check(Count(text, c) == Count(bytes, c));

  const std::string lines = quillon::NormalizeNewlines(bytes);
  Check(lines.find('\r') == std::string::npos);
  Check(Count(lines, '\n') == LineEnds(bytes));
  Check(quillon::NormalizeNewlines(lines) == lines);

  const std::string out = quillon::DecodeOutput(bytes);
  Check(out == quillon::NormalizeNewlines(text));
  Check(quillon::DecodeOutput(out) == out);
  return 0;
}
