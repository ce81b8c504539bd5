#include "core/console/log_lines.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/decode.h"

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

}  // namespace

namespace detail {

size_t CharBoundaryAtOrBefore(std::string_view s, size_t limit) {
  size_t cut = std::min(limit, s.size());
  if (cut == s.size()) return cut;
  size_t back = cut;
  // At most three continuation bytes precede a character's end.
  while (back > 0 && cut - back < 3 && IsContinuation(Byte(s, back))) --back;
  if (back > 0 && IsContinuation(Byte(s, back))) return cut;  // not UTF-8 here anyway
  return back == 0 ? cut : back;
}

}  // namespace detail

std::string DecodeUtf8Dropping(std::string_view bytes) {
  size_t i = AsciiPrefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      const size_t run = AsciiPrefix(bytes.substr(i));
      out.append(bytes.substr(i, run));
      i += run;
      continue;
    }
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

void LogLineSplitter::Feed(std::string_view bytes, std::vector<std::string>* lines) {
  FeedRaw(bytes, [lines](std::string_view raw) { lines->push_back(DecodeUtf8Dropping(raw)); });
}

void LogLineSplitter::Flush(std::vector<std::string>* lines) {
  FlushRaw([lines](std::string_view raw) { lines->push_back(DecodeUtf8Dropping(raw)); });
}

long long NextLineStart(int fd, long long offset, long long size, size_t max_line) {
  if (offset <= 0 || offset >= size) return offset;
  char buf[4096];
  ssize_t n;
  do {
    n = pread(fd, buf, 1, static_cast<off_t>(offset - 1));
  } while (n < 0 && errno == EINTR);
  if (n != 1 || buf[0] == '\n' || buf[0] == '\r') return offset;
  const long long limit = std::min<long long>(size, offset + static_cast<long long>(max_line));
  long long at = offset;
  while (at < limit) {
    const size_t want = static_cast<size_t>(std::min<long long>(sizeof buf, limit - at));
    do {
      n = pread(fd, buf, want, static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return offset;
    const std::string_view bytes(buf, static_cast<size_t>(n));
    const size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      at += n;
      continue;
    }
    at += static_cast<long long>(end) + 1;
    if (bytes[end] == '\r') {
      // A CR LF pair ends the line together.
      char next = 0;
      do {
        n = pread(fd, &next, 1, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      if (n == 1 && next == '\n') ++at;
    }
    return at;
  }
  return limit;
}

std::vector<std::string> SplitLogText(std::string_view bytes, size_t max_line) {
  LogLineSplitter splitter(max_line);
  std::vector<std::string> lines;
  splitter.Feed(bytes, &lines);
  splitter.Flush(&lines);
  return lines;
}

}  // namespace quillon::console
