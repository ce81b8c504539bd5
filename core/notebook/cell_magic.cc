#include "core/notebook/cell_magic.h"

#include <cstdint>
#include <vector>

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::notebook {
namespace {

// One code point from valid UTF-8 at `*i`, advancing past it.
uint32_t NextCodePoint(std::string_view s, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(*i);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  uint32_t cp = c & (0x3F >> extra);
  size_t k = *i + 1;
  for (; extra > 0 && k < s.size(); --extra, ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  *i = k;
  return cp;
}

// Code points the interpreter does not count as printable and so escapes in
// a literal (separators, format and control characters, private use); the
// rest of Unicode stands as it is.
bool NonPrintable(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C ||
         cp == 0x6DD || cp == 0x70F || cp == 0x180E || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 ||
         (cp >= 0xD800 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
         cp >= 0xE0000;
}

void AppendHex(std::string* out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

// Python's str.strip() / lstrip() for the blanks a cell line can hold.
std::string_view Strip(std::string_view s) { return text::StripPythonSpace(s); }

std::vector<std::string_view> SplitLf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string JoinLf(const std::vector<std::string_view>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string WriteFileProgram(const std::vector<std::string_view>& lines, std::string_view first) {
  const std::string_view filename = Strip(first.substr(11));
  if (filename.empty())
    return "print(\"%%writefile requires a filename: %%writefile path/to/file\")";
  std::string out = "import pathlib, os\n_path = pathlib.Path(";
  out += PythonStrLiteral(filename);
  out += ")\n_path.parent.mkdir(parents=True, exist_ok=True)\n_path.write_text(";
  out += PythonStrLiteral(JoinLf(lines, 1));
  out += ", encoding=\"utf-8\")\nprint(f\"Wrote {_path} ({_path.stat().st_size} bytes)\")";
  return out;
}

// The script is a literal, not text pasted between triple quotes: a
// backslash sequence or three quotes in it reach bash exactly as written.
std::string BashProgram(const std::vector<std::string_view>& lines) {
  std::string out = "import subprocess, textwrap\n_script = textwrap.dedent(";
  out += PythonStrLiteral(JoinLf(lines, 1));
  out += ").strip()\nsubprocess.run(_script, shell=True, executable=\"/bin/bash\")";
  return out;
}

std::string ShellEscapes(const std::vector<std::string_view>& lines) {
  std::string out;
  bool first_emitted = true;
  for (std::string_view line : lines) {
    const std::string_view stripped = text::LStripPythonSpace(line);
    std::string emitted;
    if (!stripped.empty() && stripped.front() == '!') {
      const std::string_view cmd = Strip(stripped.substr(1));
      if (cmd.empty()) continue;
      emitted.append(line.substr(0, line.size() - stripped.size()));
      emitted += "import subprocess; subprocess.run(f";
      emitted += PythonStrLiteral(cmd);
      emitted += ", shell=True)";
    } else {
      emitted.append(line);
    }
    if (!first_emitted) out.push_back('\n');
    out += emitted;
    first_emitted = false;
  }
  return out;
}

}  // namespace

std::string PythonStrLiteral(std::string_view raw) {
  const std::string text = DecodeUtf8Lossy(raw);
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t cp = NextCodePoint(text, &i);
    if (cp == '\\' || cp == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      AppendHex(&out, cp, 2);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (NonPrintable(cp)) {
      if (cp <= 0xFF) {
        out += "\\x";
        AppendHex(&out, cp, 2);
      } else if (cp <= 0xFFFF) {
        out += "\\u";
        AppendHex(&out, cp, 4);
      } else {
        out += "\\U";
        AppendHex(&out, cp, 8);
      }
    } else {
      out.append(text, start, i - start);
    }
  }
  out.push_back(quote);
  return out;
}

std::string PreprocessMagic(std::string_view code) {
  const std::vector<std::string_view> lines = SplitLf(code);
  const std::string_view first = Strip(lines.front());
  if (first.substr(0, 11) == "%%writefile") return WriteFileProgram(lines, first);
  if (first == "%%bash") return BashProgram(lines);
  return ShellEscapes(lines);
}

}  // namespace quillon::notebook
