// The kernel's side of a cell: the input text that runs one cell and marks
// its end, splitting the kernel's output bytes into lines, cleaning the
// interactive prompts off them, and framing them as event-stream frames.
//
// Safety contract: everything here reads text the kernel wrote (the user's
// program, so anything at all): bytes that are not UTF-8 become U+FFFD, a
// line without an end is cut at a bounded length, and every frame is valid
// JSON on a single "data:" line whatever the line holds.
#ifndef QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_
#define QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::notebook {

// "__NB_DONE_" + 8 lower-case hex digits + "__": the text a cell's input
// writes once the cell has run.
constexpr std::string_view kSentinelPrefix = "__NB_DONE_";
constexpr size_t kSentinelSize = 20;

// A sentinel from 8 hex digits (taken from a random UUID by the caller).
std::string MakeSentinel(std::string_view eight_hex);

// The sentinel whose marker ends `line` (what a cell's end writes: the
// sentinel, its flag if any, a line feed), else empty.
std::string_view EndMarker(std::string_view line);

// A marker followed by this character says that the other stream's marker
// will not come (that stream is closed or no longer the kernel's pipe).
constexpr char kOtherStreamGone = '!';

// `text` with every sentinel-shaped marker (any hex digits, with its
// kOtherStreamGone flag) removed. Returns true through *found when there
// was one.
std::string RemoveSentinels(std::string_view text, bool* found);

// The text written to the kernel's standard input for one cell: a
// statement that runs the cell (carried as base64) with descriptor 0 on
// /dev/null and puts the kernel's input back after it, two empty lines,
// then a line that calls the set-up's marker function (KernelSetupInput)
// with the sentinel. The end is marked on both streams so that a line the
// cell printed on stdout can never arrive after the cell was reported done.
std::string BuildCellInput(std::string_view processed_code, std::string_view sentinel);

// The text a new kernel is given before its first cell. Its standard input
// carries the cells, so a cell must never read it: sys.stdin (and
// sys.__stdin__) become a stream whose every read fails at once with
// EOFError "input is not available in notebook cells", and it keeps
// /dev/null and a copy of its input open (not inherited by children) for
// the swaps of descriptor 0 around each cell. It makes the built-in
// __notebook_mark__(sentinel) that ends each cell: the sentinel goes to
// stdout and then to stderr, each write on its own so a stream the cell
// closed cannot hide the other one, and only to a descriptor that is still
// the pipe it was at set-up (a file the cell opened may have taken the
// number); when one stream's write fails, the other stream's marker carries
// kOtherStreamGone. Then it writes `ready_marker` and a line feed on stdout
// and on stderr: its loop runs.
std::string KernelSetupInput(std::string_view ready_marker);

// A ready marker from 8 hex digits: "__NB_READY_" + digits + "__".
std::string MakeReadyMarker(std::string_view eight_hex);

std::string Base64(std::string_view bytes);

// One output line with the interactive prompts (">>>", "..." and one blank)
// removed from its start; empty when what is left is blank or a start-up
// banner line of the interpreter.
std::string CleanReplOutput(std::string_view text);
// The same as a view into `text` (what is left is always its tail).
std::string_view CleanReplView(std::string_view text);

// `text` as a JSON string (quotes included) the way the interpreter's json
// module writes it with non-ASCII kept: \" \\ \n \r \t \b \f and \u00xx;
// bytes that are not UTF-8 become U+FFFD. One pass: runs that need no
// escape are copied whole.
std::string JsonString(std::string_view text);
void AppendJsonString(std::string_view text, std::string* out);

// "data: {\"type\": <type>, \"text\": <text>}\n\n".
std::string EventFrame(std::string_view type, std::string_view text);
void AppendEventFrame(std::string_view type, std::string_view text, std::string* out);

// The stream's last frame.
constexpr std::string_view kDoneFrame = "data: {\"type\": \"done\"}\n\n";

// Splits a byte stream into lines. "\n", "\r\n" and a lone "\r" each end a
// line and come back as one "\n"; lines are decoded as UTF-8 with U+FFFD
// for bad bytes. A line longer than `max_line` bytes is passed on in pieces.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string line)>;
  explicit LineSplitter(size_t max_line = 1 << 20) : max_line_(max_line) {}
  // Hands the lines completed by `bytes` to `sink`, in order.
  void Feed(std::string_view bytes, const Sink& sink);
  // At the end of the stream: the unfinished last line, if any.
  void Finish(const Sink& sink);
  // The same, appending to *lines.
  void Feed(std::string_view bytes, std::vector<std::string>* lines) { Feed(bytes, Into(lines)); }
  void Finish(std::vector<std::string>* lines) { Finish(Into(lines)); }

 private:
  static Sink Into(std::vector<std::string>* lines) {
    return [lines](std::string line) { lines->push_back(std::move(line)); };
  }
  void Emit(const Sink& sink, bool line_end);
  // Adds bytes of the current line (no line end among them).
  void Append(std::string_view part, const Sink& sink);
  size_t max_line_;
  std::string pending_;
  bool after_cr_ = false;
};

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_
