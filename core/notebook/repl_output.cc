#include "core/notebook/repl_output.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/base/byte_blocks.h"
#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::notebook {
namespace {

bool IsLowerHex(char c) { return text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// A sentinel-shaped marker starts at `pos`.
bool SentinelAt(std::string_view text, size_t pos) {
  if (text.size() - pos < kSentinelSize ||
      text.substr(pos, kSentinelPrefix.size()) != kSentinelPrefix) {
    return false;
  }
  for (size_t k = 0; k < 8; ++k) {
    if (!IsLowerHex(text[pos + kSentinelPrefix.size() + k])) return false;
  }
  return text.substr(pos + 18, 2) == "__";
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The interpreter's banner lines ("Python 3.12.1 (main, ...) [GCC 12] on linux",
// "Type "help", ...").
bool IsBanner(std::string_view s) {
  if (StartsWith(s, "Python ") && s.size() > 7 && text::IsAsciiDigit(s[7])) return true;
  if (StartsWith(s, "Type \"help\"") || StartsWith(s, "Copyright")) return true;
  // A word, then " [GCC" or " [Clang": only a line with such a blank can
  // be one, so the word is looked at only up to it.
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const std::string_view rest = s.substr(blank);
  if (!StartsWith(rest, " [GCC") && !StartsWith(rest, " [Clang")) return false;
  for (size_t i = 0; i < blank; ++i) {
    if (text::IsPythonSpace(s[i])) return false;
  }
  return true;
}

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

std::string_view EndMarker(std::string_view line) {
  if (line.empty() || line.back() != '\n') return {};
  line.remove_suffix(1);
  if (!line.empty() && line.back() == kOtherStreamGone) line.remove_suffix(1);
  if (line.size() < kSentinelSize || !SentinelAt(line, line.size() - kSentinelSize)) return {};
  return line.substr(line.size() - kSentinelSize);
}

std::string RemoveSentinels(std::string_view text, bool* found) {
  std::string out;
  out.reserve(text.size());
  *found = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t next = text.find(kSentinelPrefix, i);
    if (next == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, next - i));
    if (SentinelAt(text, next)) {
      *found = true;
      i = next + kSentinelSize;
      if (i < text.size() && text[i] == kOtherStreamGone) ++i;
    } else {
      out.append(kSentinelPrefix);
      i = next + kSentinelPrefix.size();
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    const bool two = i + 1 < bytes.size();
    if (two) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(two ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string BuildCellInput(std::string_view processed_code, std::string_view sentinel) {
  // The cell runs with descriptor 0 on /dev/null, and the kernel's input is
  // put back in `finally` before the interpreter reads its next line. Both
  // swaps are calls of the C function os.dup2 on names the set-up made
  // built-ins: a KeyboardInterrupt is raised only after such a call, never
  // between the finally's start and its swap. The interpreter reads the
  // whole statement (up to the first empty line) before it runs it; with
  // the set-up's empty continuation prompt and the second empty line, the
  // prompts it writes on stderr are those of a one-line cell. Inside it,
  // every expression statement's value is shown: "or None" hides the
  // swaps' (dup2 answers 0), as exec's None always was.
  std::string out =
      "try: __notebook_dup2__(__notebook_null__, 0) or None; exec(__import__('base64').b64decode('";
  out += Base64(processed_code);
  out += "').decode())\nfinally: __notebook_dup2__(__notebook_input__, 0) or None\n\n\n";
  // The end marker is written by a function the set-up made (see
  // KernelSetupInput): one short line, so the interpreter reads little
  // and compiles nothing of ours per cell.
  out += "__notebook_mark__(b'";
  out += sentinel;
  out += "')\n";
  return out;
}

std::string KernelSetupInput(std::string_view ready_marker) {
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
      "builtins.__notebook_dup2__ = os.dup2\n"
      // The end marker of each cell: written by itself, straight to the
      // descriptor, and only while the descriptor is still the pipe it was
      // now (a file the cell opened may have taken the number); a failing
      // write is caught, never printed. What it needs is bound here, so a
      // cell that changes the os module cannot stop its cells ending.
      "def pipe_inode(fd):\n"
      " try:\n"
      "  return os.fstat(fd).st_ino\n"
      " except OSError:\n"
      "  return 0\n"
      "def mark(m, inodes=(None, pipe_inode(1), pipe_inode(2)), fstat=os.fstat, write=os.write):\n"
      " def w(fd, b):\n"
      "  try:\n"
      "   return (not inodes[fd] or fstat(fd).st_ino == inodes[fd]) and write(fd, b) == len(b)\n"
      "  except BaseException:\n"
      "   return False\n"
      " o = w(1, m + b'\\n')\n"
      " w(2, m + (b'\\n' if o else b'" +
      std::string(1, kOtherStreamGone) + "\\n')) or o and w(1, m + b'" +
      std::string(1, kOtherStreamGone) +
      "\\n')\n"
      "builtins.__notebook_mark__ = mark\n"
      "sys.ps2 = ''\n";
  program += "for fd in (1, 2):\n os.write(fd, b'" + std::string(ready_marker) + "\\n')\n";
  return "exec(compile(" + PythonLiteral(program) + ", '<notebook>', 'exec'), {})\n";
}

std::string MakeReadyMarker(std::string_view eight_hex) {
  return "__NB_READY_" + std::string(eight_hex.substr(0, 8)) + "__";
}

std::string_view CleanReplView(std::string_view text) {
  for (;;) {
    if (StartsWith(text, ">>>") || StartsWith(text, "...")) {
      text.remove_prefix(3);
      if (StartsWith(text, " ")) text.remove_prefix(1);
      continue;
    }
    break;
  }
  const std::string_view trimmed = text::StripPythonSpace(text);
  if (trimmed.empty() || IsBanner(trimmed)) return {};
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
  if (AsciiPrefix(pending_) == pending_.size()) {
    sink(std::exchange(pending_, std::string()));
  } else {
    sink(DecodeUtf8Lossy(pending_));
    pending_.clear();
  }
}

void LineSplitter::Append(std::string_view part, const Sink& sink) {
  while (!part.empty()) {
    const size_t room = max_line_ - pending_.size();
    if (part.size() < room) {
      pending_.append(part);
      return;
    }
    pending_.append(part.substr(0, room));
    part.remove_prefix(room);
    // Cut before a UTF-8 sequence that is not complete yet.
    size_t cut = pending_.size();
    size_t back = 0;
    while (back < 3 && back < cut &&
           (static_cast<unsigned char>(pending_[cut - 1 - back]) & 0xC0) == 0x80)
      ++back;
    if (back < cut && static_cast<unsigned char>(pending_[cut - 1 - back]) >= 0xC0) cut -= back + 1;
    if (cut == 0) cut = pending_.size();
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
    if (pending_.empty() && part.size() + 1 < max_line_ && AsciiPrefix(part) == part.size()) {
      // A whole ASCII line inside this read: made in one piece.
      std::string line;
      line.reserve(part.size() + 1);
      line.append(part);
      line.push_back('\n');
      sink(std::move(line));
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

void LineSplitter::Finish(const Sink& sink) { Emit(sink, false); }

}  // namespace quillon::notebook
