#include "core/console/log_lines.h"

#include <algorithm>

namespace quillon::console {
namespace {

unsigned char Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `i`, or 0 when the bytes
// there are ill-formed; *skip then holds the length of the maximal
// ill-formed subpart to drop (at least 1).
size_t WellFormedAt(std::string_view s, size_t i, size_t* skip) {
  const unsigned char b0 = Byte(s, i);
  *skip = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = Byte(s, i + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : IsContinuation(b);
    if (!fits) break;
  }
  if (k == need) return need;
  *skip = k;  // the lead byte and the continuation bytes that were still right
  return 0;
}

// Start of the last complete character at or before `limit` bytes of `s`, so
// that cutting there never splits a character.
size_t CharBoundaryAtOrBefore(std::string_view s, size_t limit) {
  size_t cut = std::min(limit, s.size());
  if (cut == s.size()) return cut;
  size_t back = cut;
  // At most three continuation bytes precede a character's end.
  while (back > 0 && cut - back < 3 && IsContinuation(Byte(s, back))) --back;
  if (back > 0 && IsContinuation(Byte(s, back))) return cut;  // not UTF-8 here anyway
  return back == 0 ? cut : back;
}

}  // namespace

std::string DecodeUtf8Dropping(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip = 1;
    const size_t n = WellFormedAt(bytes, i, &skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      i += skip;
    }
  }
  return out;
}

LogLineSplitter::LogLineSplitter(size_t max_line) : max_line_(std::max<size_t>(max_line, 4)) {}

void LogLineSplitter::Emit(std::string_view raw, std::vector<std::string>* lines) {
  // A line longer than the cap goes out in pieces, the same pieces whether
  // it arrived in one read or in many.
  while (raw.size() > max_line_) {
    size_t cut = CharBoundaryAtOrBefore(raw, max_line_);
    if (cut == 0) cut = max_line_;
    lines->push_back(DecodeUtf8Dropping(raw.substr(0, cut)));
    raw.remove_prefix(cut);
  }
  lines->push_back(DecodeUtf8Dropping(raw));
}

void LogLineSplitter::Feed(std::string_view bytes, std::vector<std::string>* lines) {
  size_t i = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') i = 1;  // the second half of a CR LF split between reads
  }
  while (i < bytes.size()) {
    const size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(i));
      break;
    }
    if (partial_.empty()) {
      Emit(bytes.substr(i, end - i), lines);
    } else {
      partial_.append(bytes.substr(i, end - i));
      Emit(partial_, lines);
      partial_.clear();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
  }
  while (partial_.size() > max_line_) {
    size_t cut = CharBoundaryAtOrBefore(partial_, max_line_);
    if (cut == 0) cut = max_line_;
    lines->push_back(DecodeUtf8Dropping(std::string_view(partial_).substr(0, cut)));
    partial_.erase(0, cut);
  }
}

void LogLineSplitter::Flush(std::vector<std::string>* lines) {
  if (!partial_.empty()) Emit(partial_, lines);
  partial_.clear();
  after_cr_ = false;
}

std::vector<std::string> SplitLogText(std::string_view bytes, size_t max_line) {
  LogLineSplitter splitter(max_line);
  std::vector<std::string> lines;
  splitter.Feed(bytes, &lines);
  splitter.Flush(&lines);
  return lines;
}

}  // namespace quillon::console
