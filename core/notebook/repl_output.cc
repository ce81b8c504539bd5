#include "core/notebook/repl_output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base/byte_blocks.h"
#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::notebook {
namespace {

bool IsLowerHex(char c) { return text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// `text` (ASCII) as a one-line Python string literal.
std::string PythonLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string MakeSentinel(std::string_view eight_hex) {
  return std::string(kSentinelPrefix) + std::string(eight_hex.substr(0, 8)) + "__";
}

bool IsSentinel(std::string_view text) {
  if (text.size() != kSentinelSize || text.substr(0, kSentinelPrefix.size()) != kSentinelPrefix ||
      text.substr(kSentinelSize - 2) != "__") {
    return false;
  }
  for (size_t k = kSentinelPrefix.size(); k < kSentinelSize - 2; ++k) {
    if (!IsLowerHex(text[k])) return false;
  }
  return true;
}

std::string BuildCellInput(std::string_view processed_code, std::string_view sentinel) {
  // The cell runs with descriptor 0 on /dev/null, and the kernel's input is
  // put back in `finally` before the interpreter reads its next line. Both
  // swaps are calls of the C function os.dup2 on names the set-up made
  // built-ins: a KeyboardInterrupt is raised only after such a call, never
  // between the finally's start and its swap. The interpreter reads the
  // whole statement (up to the empty line) before it runs it. Inside it,
  // every expression statement's value is shown: "or None" hides the
  // swaps' (dup2 answers 0), as exec's None always was.
  std::string out =
      "try: __notebook_dup2__(__notebook_null__, 0) or None; exec(__import__('base64').b64decode('";
  out += text::Base64Encode(processed_code);
  out += "').decode())\nfinally: __notebook_dup2__(__notebook_input__, 0) or None\n\n";
  // The end marker is written by the function the set-up made (see
  // KernelSetupInput), so the interpreter compiles nothing of ours per
  // cell. Once the kernel has read this far (the stream watches how much
  // of its input is unread) the cell has run: a marker that does not come
  // then means the cell took the writer away, which no error may announce.
  out += "try: __notebook_mark__(b'";
  out += sentinel;
  out += "')\nexcept BaseException: pass\n\n";
  return out;
}

namespace {

// The marker writer, as a program: it binds what it needs when it is made,
// so a cell that changes the os module or the built-ins later cannot stop
// its cells ending, and writes only while `end_fd` is still the end
// channel's pipe (`inode`: an expression), never into a file a cell put
// there. Before that it makes sure that the descriptor number each cell's
// descriptor 0 is swapped to, `__notebook_null__`, is still a descriptor
// open for reading on /dev/null: a cell that closed it, put a file of its
// own (or a /dev/null open for writing only) on its number, set the name to
// anything else (text, None, a float, a number too large for a
// descriptor), deleted it or hid it behind a global or a built-ins
// namespace (`__builtins__`) of its own would otherwise make every later
// cell fail at its first swap, or read a descriptor 0 that fails. The
// number a cell reused stays the cell's; a new one is opened, and a
// built-ins namespace of the cell's gets the same number. With the swaps
// off (the set-up could not open /dev/null or copy its input: both names
// 0) the name is put back to 0, which makes them do nothing.
std::string MarkWriterProgram(int end_fd, std::string_view inode) {
  const std::string fd = std::to_string(end_fd);
  std::string program =
      "import builtins, posix, sys\n"
      "try:\n"
      " null = posix.stat('/dev/null').st_rdev\n"
      "except OSError:\n"
      " null = None\n"
      "def mark(m, fd=" +
      fd + ", ino=" + std::string(inode) +
      ", fstat=posix.fstat, write=posix.write, read=posix.read, reopen=posix.open,"
      " names=builtins.__dict__, modules=sys.modules, null=null, int=int, type=type,"
      " getattr=getattr, dict=dict, module=type(builtins), issubclass=issubclass,"
      " module_dict=type(builtins).__dict__['__dict__'].__get__):\n"
      " g = None\n"
      " try:\n"
      "  g = getattr(modules.get('__main__'), '__dict__', None)\n"
      "  if type(g) is dict:\n"
      "   g.pop('__notebook_null__', None)\n"
      " except BaseException:\n"
      "  pass\n"
      " try:\n"
      "  n = names.get('__notebook_null__')\n"
      "  i = names.get('__notebook_input__')\n"
      "  if type(i) is int and i > 0:\n"
      "   try:\n"
      "    kept = type(n) is int and n > 0 and (fstat(n).st_rdev == null or null is None)"
      " and read(n, 0) == b''\n"
      "   except BaseException:\n"
      "    kept = False\n"
      "   if not kept:\n"
      "    names['__notebook_null__'] = reopen('/dev/null', posix.O_RDONLY | posix.O_CLOEXEC)\n"
      "  elif type(n) is not int or n != 0:\n"
      "   names['__notebook_null__'] = 0\n"
      " except BaseException:\n"
      "  pass\n"
      " try:\n"
      "  b = g.get('__builtins__', names) if type(g) is dict else names\n"
      "  if issubclass(type(b), module):\n"
      "   b = module_dict(b, module)\n"
      "  if issubclass(type(b), dict) and b is not names:\n"
      "   dict.__setitem__(b, '__notebook_null__', names.get('__notebook_null__'))\n"
      " except BaseException:\n"
      "  pass\n"
      " try:\n"
      "  if fstat(fd).st_ino == ino:\n"
      "   write(fd, m + b'\\n')\n"
      " except BaseException:\n"
      "  pass\n"
      "builtins.__notebook_mark__ = mark\n";
  return program;
}

std::string ExecLine(const std::string& program) {
  return "exec(compile(" + PythonLiteral(program) + ", '<notebook>', 'exec'), {})\n";
}

}  // namespace

std::string KernelSetupInput(std::string_view ready_marker, int end_fd) {
  const std::string fd = std::to_string(end_fd);
  std::string program =
      "import io, os, sys\n"
      "class NotebookInput(io.TextIOBase):\n"
      " encoding = 'utf-8'\n"
      " def readable(self):\n"
      "  return True\n"
      " def readline(self, *args):\n"
      "  raise EOFError('input is not available in notebook cells')\n"
      " read = readlines = read1 = readinto = readline\n"
      " @property\n"
      " def buffer(self):\n"
      "  return self\n"
      "sys.stdin = sys.__stdin__ = NotebookInput()\n"
      // Descriptor 0 carries the cells too: each cell runs with it on
      // /dev/null (see BuildCellInput), so what the cell starts (a shell
      // command, a subprocess, os.system) or reads there itself gets
      // end-of-file instead of the kernel's next lines.
      "import builtins\n"
      "try:\n"
      " builtins.__notebook_null__ = os.open(os.devnull, os.O_RDONLY)\n"
      " builtins.__notebook_input__ = os.dup(0)\n"
      "except OSError:\n"
      " builtins.__notebook_null__ = builtins.__notebook_input__ = 0\n"
      "builtins.__notebook_dup2__ = os.dup2\n";
  // The end channel, out of the way of the cells' own descriptors and not
  // inherited by the programs they start.
  if (end_fd != 3)
    program += "os.dup2(3, " + fd + ", inheritable=False)\nos.close(3)\n";
  else
    program += "os.set_inheritable(3, False)\n";
  program += MarkWriterProgram(end_fd, "posix.fstat(" + fd + ").st_ino");
  // No prompts: the interpreter writes nothing of its own between cells.
  program += "sys.ps1 = sys.ps2 = ''\n";
  // The empty line after this statement is still unread when the kernel
  // reads its input a byte at a time (as an unbuffered interpreter does).
  program +=
      "try:\n"
      " import fcntl, struct, termios\n"
      " unread = struct.unpack('i', fcntl.ioctl(0, termios.FIONREAD, b'\\0\\0\\0\\0'))[0]\n"
      "except Exception:\n"
      " unread = 0\n";
  const std::string ready(ready_marker);
  program += "for fd in (1, 2):\n os.write(fd, b'" + ready + "\\n')\n";
  program += "mark((b'u' if unread else b'') + b'" + ready + "')\n";
  return ExecLine(program) + "\n";
}

std::string BuildEndProbe(std::string_view sentinel, int end_fd, uint64_t end_inode) {
  std::string program = MarkWriterProgram(end_fd, std::to_string(end_inode));
  program +=
      "import __main__\n"
      "__main__.__dict__.pop('__notebook_mark__', None)\n"
      "mark(b'" +
      std::string(sentinel) + "')\n";
  return ExecLine(program);
}

std::string MakeReadyMarker(std::string_view eight_hex) {
  return "__NB_READY_" + std::string(eight_hex.substr(0, 8)) + "__";
}

std::string_view CleanReplView(std::string_view text) {
  // The kernel's prompts are empty and it starts quiet: every line is the
  // cell's own, and only a blank one is left out.
  if (text::StripPythonSpace(text).empty()) return {};
  return text;
}

std::string CleanReplOutput(std::string_view text) { return std::string(CleanReplView(text)); }

void AppendJsonString(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  static const char kReplacement[] = "\xEF\xBF\xBD";
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  const char* p = text.data();
  const size_t n = text.size();
  size_t run = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    i += blocks::CleanPrefix(p + i, n - i, blocks::JsonSpecial);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      bool whole = false;
      const size_t taken = Utf8SequenceAt(text, i, &whole);
      if (!whole) {
        out->append(p + run, i - run);
        out->append(kReplacement, 3);
        run = i + taken;
      }
      i += taken;
      continue;
    }
    out->append(p + run, i - run);
    switch (c) {
      case '"':
        out->append("\\\"", 2);
        break;
      case '\\':
        out->append("\\\\", 2);
        break;
      case '\n':
        out->append("\\n", 2);
        break;
      case '\r':
        out->append("\\r", 2);
        break;
      case '\t':
        out->append("\\t", 2);
        break;
      case '\b':
        out->append("\\b", 2);
        break;
      case '\f':
        out->append("\\f", 2);
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(escape, 6);
      }
    }
    run = ++i;
  }
  out->append(p + run, n - run);
  out->push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(text, &out);
  return out;
}

void AppendEventFrame(std::string_view type, std::string_view text, std::string* out) {
  out->reserve(out->size() + text.size() + type.size() + 32);
  out->append("data: {\"type\": ");
  AppendJsonString(type, out);
  out->append(", \"text\": ");
  AppendJsonString(text, out);
  out->append("}\n\n");
}

std::string EventFrame(std::string_view type, std::string_view text) {
  std::string out;
  AppendEventFrame(type, text, &out);
  return out;
}

void LineSplitter::Emit(const Sink& sink, bool line_end) {
  if (line_end) pending_.push_back('\n');
  if (pending_.empty()) return;
  const bool more = begun_;
  begun_ = !line_end;
  if (AsciiPrefix(pending_) == pending_.size()) {
    sink(std::exchange(pending_, std::string()), more);
  } else {
    sink(DecodeUtf8Lossy(pending_), more);
    pending_.clear();
  }
}

void LineSplitter::Append(std::string_view part, const Sink& sink) {
  while (!part.empty()) {
    // A piece goes out once the line is known to go on past it: one byte
    // beyond a full piece says so, and tells whether the cut would fall
    // inside a character.
    const size_t take = std::min(part.size(), max_line_ + 1 - pending_.size());
    pending_.append(part.substr(0, take));
    part.remove_prefix(take);
    if (pending_.size() <= max_line_) continue;
    size_t cut = max_line_;
    // Back to the first byte of a character cut in two (at most 3 back).
    size_t back = 0;
    while (back < 3 && back < cut &&
           (static_cast<unsigned char>(pending_[cut - back]) & 0xC0) == 0x80)
      ++back;
    if ((static_cast<unsigned char>(pending_[cut - back]) & 0xC0) == 0xC0 && back < cut)
      cut -= back;
    std::string rest = pending_.substr(cut);
    pending_.resize(cut);
    Emit(sink, false);
    pending_ = std::move(rest);
  }
}

void LineSplitter::Feed(std::string_view bytes, const Sink& sink) {
  const char* data = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (data[0] == '\n') i = 1;  // the LF of a CR LF already ended its line
  }
  while (i < n) {
    const void* lf = std::memchr(data + i, '\n', n - i);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
    if (const void* cr = std::memchr(data + i, '\r', end - i))
      end = static_cast<size_t>(static_cast<const char*>(cr) - data);
    const std::string_view part(data + i, end - i);
    if (end == n) {
      Append(part, sink);
      return;
    }
    if (pending_.empty() && !begun_ && part.size() <= max_line_ &&
        AsciiPrefix(part) == part.size()) {
      // A whole ASCII line inside this read: made in one piece.
      std::string line;
      line.reserve(part.size() + 1);
      line.append(part);
      line.push_back('\n');
      sink(std::move(line), false);
    } else {
      Append(part, sink);
      Emit(sink, true);
    }
    i = end + 1;
    if (data[end] == '\r') {
      if (i < n) {
        if (data[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
  }
}

void LineSplitter::Finish(const Sink& sink) {
  Emit(sink, false);
  begun_ = false;
}

void LineSplitter::EndLine(const Sink& sink) {
  if (!pending_.empty() || begun_) Emit(sink, true);
  after_cr_ = false;
}

// ----------------------------------------------------------- LineCleaner

void LineCleaner::Reset() {
  phase_ = Phase::kBlank;
  open_ = false;
  blank_.clear();
}

void LineCleaner::HoldBlank(std::string_view blank) {
  const size_t room = blank_hold_ - std::min(blank_hold_, blank_.size());
  blank_.append(blank.substr(0, room));
}

std::optional<std::string_view> LineCleaner::Take(std::string_view piece, bool more, bool admit) {
  const bool ends = !piece.empty() && piece.back() == '\n';
  refused_ = false;
  if (!more && open_) Reset();
  if (!open_) {
    open_ = true;
    // Its start was seen elsewhere (an earlier stream took it): the rest
    // of it cannot be judged, only sent or not.
    if (more) {
      phase_ = admit ? Phase::kSend : Phase::kDrop;
      refused_ = !admit;
    }
  }
  std::optional<std::string_view> out;
  if (phase_ == Phase::kSend) {
    out = piece;
  } else if (phase_ == Phase::kBlank) {
    out = Clean(piece, admit);
  }
  if (ends) Reset();
  return out;
}

std::optional<std::string_view> LineCleaner::Clean(std::string_view p, bool admit) {
  size_t i = 0;
  while (i < p.size() && text::IsPythonSpace(p[i])) ++i;
  if (i == p.size()) {
    HoldBlank(p);
    return std::nullopt;  // blank so far (at its end: a blank line)
  }
  if (!admit) {
    phase_ = Phase::kDrop;
    refused_ = true;
    blank_.clear();
    return std::nullopt;
  }
  phase_ = Phase::kSend;
  if (blank_.empty()) return p;
  HoldBlank(p.substr(0, i));
  joined_ = std::exchange(blank_, std::string());
  joined_.append(p.substr(i));
  return std::string_view(joined_);
}

std::optional<std::string_view> LineCleaner::Settle() {
  // What is held is white space alone: a blank line so far.
  Reset();
  return std::nullopt;
}

}  // namespace quillon::notebook
