// The kernel's side of a cell: the input text that runs one cell and marks
// its end, splitting the kernel's output bytes into lines, leaving out
// blank ones, and framing them as event-stream frames.
//
// Safety contract: everything here reads text the kernel wrote (the user's
// program, so anything at all): bytes that are not UTF-8 become U+FFFD, a
// line is passed on in pieces of a bounded length, what the cleaning holds
// back of a line is bounded, and every frame is valid JSON on a single
// "data:" line whatever the line holds. No output text is ever taken for a
// marker: the end of a cell comes on a descriptor of its own.
#ifndef QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_
#define QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::notebook {

// "__NB_DONE_" + 8 lower-case hex digits + "__": the end marker of one
// cell, written on the kernel's end channel once the cell has run.
constexpr std::string_view kSentinelPrefix = "__NB_DONE_";
constexpr size_t kSentinelSize = 20;

// A sentinel from 8 hex digits (taken from a random UUID by the caller).
std::string MakeSentinel(std::string_view eight_hex);

// Whether `text` is a whole sentinel.
bool IsSentinel(std::string_view text);

// The descriptor that carries the end of each cell from the kernel to us
// (a pipe of its own, no output ever reaches it) is the kernel's
// descriptor 3 when it starts; its set-up moves it to `end_fd`, a number
// out of the way of the cells' own files, not inherited by what the cells
// start.

// The text written to the kernel's standard input for one cell: a
// statement that runs the cell (carried as base64) with descriptor 0 on
// /dev/null and puts the kernel's input back after it, an empty line,
// then a statement that calls the set-up's marker writer with the
// sentinel (failing quietly when the cell took the writer away).
std::string BuildCellInput(std::string_view processed_code, std::string_view sentinel);

// The text a new kernel is given before its first cell. Its standard input
// carries the cells, so a cell must never read it: sys.stdin (and
// sys.__stdin__) become a stream whose every read fails at once with
// EOFError "input is not available in notebook cells", and it keeps
// /dev/null and a copy of its input open (not inherited by children) for
// the swaps of descriptor 0 around each cell. It moves the end channel
// from descriptor 3 to `end_fd` and makes the built-in
// __notebook_mark__(sentinel), which writes the sentinel and a line feed
// there, only while the descriptor is still that pipe. The prompts are
// empty. Then it writes `ready_marker` and a line feed on stdout and on
// stderr, and on the end channel "u" + `ready_marker` when the empty line
// that follows the set-up in its input is still unread (the kernel reads
// its input a byte at a time, so how much it has read tells how far it
// got), else `ready_marker` alone.
std::string KernelSetupInput(std::string_view ready_marker, int end_fd);

// A statement that makes the marker writer anew (for the end channel at
// `end_fd`, whose pipe has the inode number `end_inode`), drops a name of
// the cells' own that hides it, and writes `sentinel` with it: asked for
// when a cell's own end marker did not come.
std::string BuildEndProbe(std::string_view sentinel, int end_fd, uint64_t end_inode);

// A ready marker from 8 hex digits: "__NB_READY_" + digits + "__".
std::string MakeReadyMarker(std::string_view eight_hex);

// One output line as it is sent: unchanged (the kernel's prompts are empty
// and it starts quiet, so a line that looks like a prompt or a banner is
// the cell's own), or empty when it is blank.
std::string CleanReplOutput(std::string_view text);
// The same as a view into `text`.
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

// The longest piece of a line (without its line end) that the kernel's
// readers pass on: a longer line comes in several pieces.
constexpr size_t kMaxPiece = size_t{1} << 20;

// Splits a byte stream into lines. "\n", "\r\n" and a lone "\r" each end a
// line and come back as one "\n"; lines are decoded as UTF-8 with U+FFFD
// for bad bytes. A line longer than `max_line` bytes is passed on in
// pieces of at most that many (cut only between characters); each piece
// after a line's first says so (`more`).
class LineSplitter {
 public:
  using Sink = std::function<void(std::string text, bool more)>;
  explicit LineSplitter(size_t max_line = kMaxPiece) : max_line_(max_line) {}
  // Hands the pieces completed by `bytes` to `sink`, in order.
  void Feed(std::string_view bytes, const Sink& sink);
  // At the end of the stream: the unfinished last line, if any.
  void Finish(const Sink& sink);
  // Ends the unfinished line here, with a line end (a cell's end: what a
  // cell left unfinished is not glued to what the next one prints).
  void EndLine(const Sink& sink);

 private:
  void Emit(const Sink& sink, bool line_end);
  // Adds bytes of the current line (no line end among them).
  void Append(std::string_view part, const Sink& sink);
  size_t max_line_;
  std::string pending_;
  bool begun_ = false;  // pieces of the current line went out already
  bool after_cr_ = false;
};

// Cleans the lines of one output stream as they come, in pieces: a line
// that is blank (white space alone) is dropped, decided on the whole line,
// however many pieces its start takes; every other line is passed on
// unchanged. What it holds back while that is open is bounded: at most
// `blank_hold` bytes of a line's leading white space are kept (the rest is
// left out).
class LineCleaner {
 public:
  static constexpr size_t kBlankHold = size_t{1} << 20;
  explicit LineCleaner(size_t blank_hold = kBlankHold) : blank_hold_(blank_hold) {}
  // Takes the stream's next piece (`more`: it carries on the line the last
  // piece began; a piece ending in "\n" ends its line). `admit` says
  // whether a line may be sent; it is looked at once per line, when the
  // line turns out to be shown (false drops the whole line). Returns what
  // to send for the piece (the held start of its line first; valid until
  // the next call), or nothing.
  std::optional<std::string_view> Take(std::string_view piece, bool more, bool admit);
  // The line so far decided as it stands, its end never to be seen (the
  // kernel died): what was held is white space alone, so nothing is sent.
  std::optional<std::string_view> Settle();
  // The current line was admitted and goes on being sent.
  bool sending() const { return phase_ == Phase::kSend; }
  // The last Take dropped a line that would have been shown, because
  // `admit` was false.
  bool refused() const { return refused_; }

 private:
  enum class Phase { kBlank, kSend, kDrop };
  std::optional<std::string_view> Clean(std::string_view piece, bool admit);
  void HoldBlank(std::string_view blank);
  void Reset();
  size_t blank_hold_;
  Phase phase_ = Phase::kBlank;
  bool open_ = false;     // a piece of the current line was taken
  bool refused_ = false;  // see refused()
  std::string blank_;     // the line's leading white space, held
  std::string joined_;    // what Take returns when it is more than a piece
};

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_REPL_OUTPUT_H_
