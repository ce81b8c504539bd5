// Turning the server log's raw bytes into lines, whether the bytes come in
// one piece (the log tail) or as whatever a read found appended (the live
// stream).
//
// Safety contract: any byte sequence is accepted. A line is only given out
// once its end has arrived (or when the caller flushes), so a read that ends
// inside a line or inside a multi-byte character never splits either; the
// held part is capped, so a writer that never ends its line cannot make us
// hold unbounded memory. Output lines are always valid UTF-8 and hold no
// line end.
#ifndef QUILLON_CORE_CONSOLE_LOG_LINES_H_
#define QUILLON_CORE_CONSOLE_LOG_LINES_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::console {

// `bytes` as UTF-8 with every ill-formed part dropped (each maximal
// ill-formed subpart, as CPython's "ignore" error handler drops them).
std::string DecodeUtf8Dropping(std::string_view bytes);

namespace detail {
// Where to cut `s` at most `limit` bytes in without splitting a character.
size_t CharBoundaryAtOrBefore(std::string_view s, size_t limit);
}  // namespace detail

// Splits a byte stream into lines. Line ends are LF, CR LF and a lone CR
// (a CR at the end of one piece and an LF at the start of the next are one
// line end). Lines come out decoded by DecodeUtf8Dropping.
class LogLineSplitter {
 public:
  static constexpr size_t kDefaultMaxLine = 64 * 1024;

  // A line that grows past `max_line` bytes without an end is given out in
  // pieces of at most that size, cut between characters.
  explicit LogLineSplitter(size_t max_line = kDefaultMaxLine);

  // Takes the next bytes of the stream; appends every line completed by
  // them to *lines.
  void Feed(std::string_view bytes, std::vector<std::string>* lines);

  // Gives out the held unfinished line, if it has any bytes (the stream
  // ended, or the file it came from was replaced).
  void Flush(std::vector<std::string>* lines);

  // The same, giving each line's raw bytes (not decoded) to
  // `sink(std::string_view)`; the view is only valid during the call.
  template <class Sink>
  void FeedRaw(std::string_view bytes, Sink&& sink);
  template <class Sink>
  void FlushRaw(Sink&& sink);

  // Bytes held for the unfinished line.
  size_t held() const { return partial_.size(); }

 private:
  template <class Sink>
  void EmitRaw(std::string_view raw, Sink& sink);

  size_t max_line_;
  std::string partial_;
  bool after_cr_ = false;  // the last byte taken was a CR
};

template <class Sink>
void LogLineSplitter::EmitRaw(std::string_view raw, Sink& sink) {
  // A line longer than the cap goes out in pieces, the same pieces whether
  // it arrived in one read or in many.
  while (raw.size() > max_line_) {
    size_t cut = detail::CharBoundaryAtOrBefore(raw, max_line_);
    if (cut == 0) cut = max_line_;
    sink(raw.substr(0, cut));
    raw.remove_prefix(cut);
  }
  sink(raw);
}

template <class Sink>
void LogLineSplitter::FeedRaw(std::string_view bytes, Sink&& sink) {
  size_t i = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') i = 1;  // the second half of a CR LF split between reads
  }
  // Most logs hold no CR at all: then a plain search for LF finds each end.
  const bool has_cr = i < bytes.size() && std::memchr(bytes.data() + i, '\r', bytes.size() - i);
  while (i < bytes.size()) {
    size_t end;
    if (has_cr) {
      end = bytes.find_first_of("\r\n", i);
    } else {
      const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
      end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data())
               : std::string_view::npos;
    }
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(i));
      break;
    }
    if (partial_.empty()) {
      EmitRaw(bytes.substr(i, end - i), sink);
    } else {
      partial_.append(bytes.substr(i, end - i));
      EmitRaw(partial_, sink);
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
    size_t cut = detail::CharBoundaryAtOrBefore(partial_, max_line_);
    if (cut == 0) cut = max_line_;
    sink(std::string_view(partial_).substr(0, cut));
    partial_.erase(0, cut);
  }
}

template <class Sink>
void LogLineSplitter::FlushRaw(Sink&& sink) {
  if (!partial_.empty()) EmitRaw(partial_, sink);
  partial_.clear();
  after_cr_ = false;
}

// For a reader that starts at `offset` in the middle of the file `fd` of
// `size` bytes (it reads only the newest part, or jumps ahead): where the
// next line starts. Unless the byte before `offset` ends a line, the bytes
// up to and including the next line end belong to a line whose start was
// left out; at most `max_line` of them are passed over (a file without
// line ends is read on in pieces from there). Reads at most that many
// bytes; a read error leaves `offset` as it is.
long long NextLineStart(int fd, long long offset, long long size, size_t max_line);

// Lines of a whole text, by the rules above; an unfinished last line counts
// as a line. The count of lines is lines.size().
std::vector<std::string> SplitLogText(std::string_view bytes,
                                      size_t max_line = LogLineSplitter::kDefaultMaxLine);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_LINES_H_
