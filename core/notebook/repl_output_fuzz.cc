// libFuzzer target: a kernel's raw output bytes through the line splitter,
// the prompt cleaning (of whole lines, and of the same lines in pieces) and
// the event framing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/decode.h"
#include "core/notebook/repl_output.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

namespace {

// The plain per-byte forms that the bulk code must agree with.
// Pieces of lines, each with whether it carries on the line before.
using Pieces = std::vector<std::pair<std::string, bool>>;

Pieces ReferenceSplit(std::string_view bytes, size_t max_line) {
  Pieces pieces;
  std::string pending;
  bool after_cr = false;
  bool begun = false;
  auto emit = [&](bool line_end) {
    if (line_end) pending.push_back('\n');
    if (!pending.empty()) {
      pieces.emplace_back(quillon::DecodeUtf8Lossy(pending), begun);
      begun = !line_end;
    }
    pending.clear();
  };
  for (char c : bytes) {
    if (after_cr) {
      after_cr = false;
      if (c == '\n') continue;
    }
    if (c == '\n' || c == '\r') {
      after_cr = c == '\r';
      emit(true);
      continue;
    }
    pending.push_back(c);
    if (pending.size() > max_line) {
      size_t cut = max_line;
      size_t back = 0;
      while (back < 3 && back < cut &&
             (static_cast<unsigned char>(pending[cut - back]) & 0xC0) == 0x80)
        ++back;
      if ((static_cast<unsigned char>(pending[cut - back]) & 0xC0) == 0xC0 && back < cut)
        cut -= back;
      std::string rest = pending.substr(cut);
      pending.resize(cut);
      emit(false);
      pending = rest;
    }
  }
  emit(false);
  return pieces;
}

std::string ReferenceJson(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : quillon::DecodeUtf8Lossy(raw)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

size_t ReferenceCodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quillon::notebook;
  // Feed in two chunks split at a point the input chooses.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  LineSplitter splitter(64);
  Pieces pieces;
  const LineSplitter::Sink sink = [&](std::string text, bool more) {
    pieces.emplace_back(std::move(text), more);
  };
  splitter.Feed(input.substr(0, cut), sink);
  splitter.Feed(input.substr(cut), sink);
  splitter.Finish(sink);
  Check(pieces == ReferenceSplit(input, 64));
  Check(JsonString(input) == ReferenceJson(input));
  Check(quillon::CountCodePoints(input) == ReferenceCodePoints(input));
  LineCleaner cleaner(1 << 20);
  std::string line;                 // the current line, whole
  std::optional<std::string> sent;  // what the cleaner sent of it
  for (const auto& [piece, more] : pieces) {
    Check(!piece.empty());
    Check(piece.find('\r') == std::string::npos);
    const size_t lf = piece.find('\n');
    Check(lf == std::string::npos || lf == piece.size() - 1);
    Check(quillon::DecodeUtf8Lossy(piece) == piece);
    if (!more) {
      line.clear();
      sent.reset();
    }
    line += piece;
    if (const std::optional<std::string_view> text = cleaner.Take(piece, more, true))
      sent = sent.value_or("") + std::string(*text);
    if (lf != std::string::npos) {
      // A line in pieces is cleaned as the whole line is.
      const std::string_view whole = CleanReplView(line);
      Check(whole.empty() ? !sent.has_value() : sent == std::string(whole));
      const std::string frame = EventFrame("stdout", whole);
      // One "data:" line ending in an empty line.
      Check(frame.rfind("data: {", 0) == 0);
      Check(frame.find('\n') == frame.size() - 2);
    }
  }
  return 0;
}
