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
#include <string>
#include <string_view>
#include <vector>

namespace quillon::console {

// `bytes` as UTF-8 with every ill-formed part dropped (each maximal
// ill-formed subpart, as CPython's "ignore" error handler drops them).
std::string DecodeUtf8Dropping(std::string_view bytes);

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

  // Bytes held for the unfinished line.
  size_t held() const { return partial_.size(); }

 private:
  void Emit(std::string_view raw, std::vector<std::string>* lines);

  size_t max_line_;
  std::string partial_;
  bool after_cr_ = false;  // the last byte taken was a CR
};

// Lines of a whole text, by the rules above; an unfinished last line counts
// as a line. The count of lines is lines.size().
std::vector<std::string> SplitLogText(std::string_view bytes,
                                      size_t max_line = LogLineSplitter::kDefaultMaxLine);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_LINES_H_
