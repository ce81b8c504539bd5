// libFuzzer target: a kernel's raw output bytes through the line splitter,
// the end-marker removal, the prompt cleaning and the event framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/decode.h"
#include "core/notebook/repl_output.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

namespace {

// The plain per-byte forms that the bulk code must agree with.
std::vector<std::string> ReferenceSplit(std::string_view bytes, size_t max_line) {
  std::vector<std::string> lines;
  std::string pending;
  bool after_cr = false;
  auto emit = [&](bool line_end) {
    if (line_end) pending.push_back('\n');
    if (!pending.empty()) lines.push_back(quillon::DecodeUtf8Lossy(pending));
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
    if (pending.size() >= max_line) {
      size_t cut = pending.size();
      size_t back = 0;
      while (back < 3 && back < cut &&
             (static_cast<unsigned char>(pending[cut - 1 - back]) & 0xC0) == 0x80)
        ++back;
      if (back < cut && static_cast<unsigned char>(pending[cut - 1 - back]) >= 0xC0)
        cut -= back + 1;
      if (cut == 0) cut = pending.size();
      std::string rest = pending.substr(cut);
      pending.resize(cut);
      emit(false);
      pending = rest;
    }
  }
  emit(false);
  return lines;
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
  std::vector<std::string> lines;
  splitter.Feed(input.substr(0, cut), &lines);
  splitter.Feed(input.substr(cut), &lines);
  splitter.Finish(&lines);
  Check(lines == ReferenceSplit(input, 64));
  Check(JsonString(input) == ReferenceJson(input));
  Check(quillon::CountCodePoints(input) == ReferenceCodePoints(input));
  for (const std::string& line : lines) {
    Check(!line.empty());
    Check(line.find('\r') == std::string::npos);
    const size_t lf = line.find('\n');
    Check(lf == std::string::npos || lf == line.size() - 1);
    Check(quillon::DecodeUtf8Lossy(line) == line);
    bool found = false;
    const std::string rest = RemoveSentinels(line, &found);
    bool again = false;
    RemoveSentinels(rest, &again);
    Check(rest.size() <= line.size());
    const std::string cleaned = CleanReplOutput(rest);
    Check(cleaned.size() <= rest.size());
    const std::string frame = EventFrame("stdout", cleaned);
    // One "data:" line ending in an empty line.
    Check(frame.rfind("data: {", 0) == 0);
    Check(frame.find('\n') == frame.size() - 2);
  }
  return 0;
}
