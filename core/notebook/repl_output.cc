#include "core/notebook/repl_output.h"

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::notebook {
namespace {

bool IsLowerHex(char c) { return text::IsAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

// A sentinel-shaped marker starts at `pos`.
bool SentinelAt(std::string_view text, size_t pos) {
  if (text.size() - pos < kSentinelSize || text.substr(pos, kSentinelPrefix.size()) != kSentinelPrefix) {
    return false;
  }
  for (size_t k = 0; k < 8; ++k) {
    if (!IsLowerHex(text[pos + kSentinelPrefix.size() + k])) return false;
  }
  return text.substr(pos + 18, 2) == "__";
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The interpreter's banner lines ("Python 3.12.1 (main, ...) [GCC 12] on linux",
// "Type "help", ...").
bool IsBanner(std::string_view s) {
  if (StartsWith(s, "Python ") && s.size() > 7 && text::IsAsciiDigit(s[7])) return true;
  if (StartsWith(s, "Type \"help\"") || StartsWith(s, "Copyright")) return true;
  size_t word = 0;
  while (word < s.size() && !text::IsPythonSpace(s[word])) ++word;
  if (word == 0) return false;
  const std::string_view rest = s.substr(word);
  return StartsWith(rest, " [GCC") || StartsWith(rest, " [Clang");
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
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

std::string BuildCellInput(std::string_view processed_code, std::string_view sentinel,
                           const OutputPipes& pipes) {
  std::string out = "exec(__import__('base64').b64decode('";
  out += Base64(processed_code);
  out += "').decode())\n\n";
  // Each marker is written by itself, straight to the descriptor, and only
  // while the descriptor is still the kernel's pipe; a failing write is
  // caught, never printed. The program runs in a namespace of its own, so
  // the cell's names are left alone.
  const std::string mark(sentinel);
  const std::string gone = mark + kOtherStreamGone;
  const std::string out_pipe = std::to_string(pipes.out);
  const std::string err_pipe = std::to_string(pipes.err);
  const std::string program =
      "import os\n"
      "def w(fd, ino, b):\n"
      " try:\n"
      "  return (not ino or os.fstat(fd).st_ino == ino) and os.write(fd, b) == len(b)\n"
      " except BaseException:\n"
      "  return False\n"
      "o = w(1, " + out_pipe + ", b'" + mark + "\\n')\n"
      "w(2, " + err_pipe + ", b'" + mark + "\\n' if o else b'" + gone + "\\n') or o and w(1, " + out_pipe +
      ", b'" + gone + "\\n')\n";
  out += "exec(" + PythonLiteral(program) + ", {})\n";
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
      "sys.stdin = sys.__stdin__ = NotebookInput()\n";
  program += "for fd in (1, 2):\n os.write(fd, b'" + std::string(ready_marker) + "\\n')\n";
  return "exec(compile(" + PythonLiteral(program) + ", '<notebook>', 'exec'), {})\n";
}

std::string MakeReadyMarker(std::string_view eight_hex) {
  return "__NB_READY_" + std::string(eight_hex.substr(0, 8)) + "__";
}

std::string CleanReplOutput(std::string_view text) {
  for (;;) {
    if (StartsWith(text, ">>>") || StartsWith(text, "...")) {
      text.remove_prefix(3);
      if (StartsWith(text, " ")) text.remove_prefix(1);
      continue;
    }
    break;
  }
  const std::string_view trimmed = text::StripPythonSpace(text);
  if (trimmed.empty() || IsBanner(trimmed)) return std::string();
  return std::string(text);
}

std::string JsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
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
  out.push_back('"');
  return out;
}

std::string EventFrame(std::string_view type, std::string_view text) {
  std::string out = "data: {\"type\": ";
  out += JsonString(type);
  out += ", \"text\": ";
  out += JsonString(DecodeUtf8Lossy(text));
  out += "}\n\n";
  return out;
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void LineSplitter::Emit(std::vector<std::string>* lines, bool line_end) {
  if (line_end) pending_.push_back('\n');
  if (!pending_.empty()) lines->push_back(DecodeUtf8Lossy(pending_));
  pending_.clear();
}

void LineSplitter::Feed(std::string_view bytes, std::vector<std::string>* lines) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF already ended its line
    }
    if (c == '\n' || c == '\r') {
      after_cr_ = c == '\r';
      Emit(lines, true);
      continue;
    }
    pending_.push_back(c);
    if (pending_.size() >= max_line_) {
      // Cut before a UTF-8 sequence that is not complete yet.
      size_t cut = pending_.size();
      size_t back = 0;
      while (back < 3 && back < cut && (static_cast<unsigned char>(pending_[cut - 1 - back]) & 0xC0) == 0x80) ++back;
      if (back < cut && static_cast<unsigned char>(pending_[cut - 1 - back]) >= 0xC0) cut -= back + 1;
      if (cut == 0) cut = pending_.size();
      std::string rest = pending_.substr(cut);
      pending_.resize(cut);
      Emit(lines, false);
      pending_ = std::move(rest);
    }
  }
}

void LineSplitter::Finish(std::vector<std::string>* lines) { Emit(lines, false); }

}  // namespace quillon::notebook
