#include "core/github/credential_helper.h"

#include "core/base/shell_split.h"

namespace quillon::github {
namespace {

std::string ForwardSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

constexpr std::string_view kHeader = "[credential]\n";

// The end of the section starting at `start` (a header line), or npos when
// it does not qualify for removal.
size_t RemovableSectionEnd(std::string_view text, size_t start) {
  size_t pos = start + kHeader.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos)
      return std::string_view::npos;  // last line lacks its line feed
    pos = eol + 1;
  }
  if (pos == text.size() || text[pos] == '[') return pos;
  return std::string_view::npos;
}

}  // namespace

std::string HelperCommand(std::string_view interpreter, std::string_view target) {
  return "!" + ShellQuote(ForwardSlashes(interpreter)) + " " + ShellQuote(ForwardSlashes(target));
}

std::string RemoveCredentialSections(std::string_view config) {
  std::string out;
  out.reserve(config.size());
  size_t line = 0;
  while (line < config.size()) {
    if (config.substr(line, kHeader.size()) == kHeader) {
      const size_t end = RemovableSectionEnd(config, line);
      if (end != std::string_view::npos) {
        line = end;
        continue;
      }
    }
    const size_t eol = config.find('\n', line);
    const size_t next = eol == std::string_view::npos ? config.size() : eol + 1;
    out.append(config.substr(line, next - line));
    line = next;
  }
  return out;
}

}  // namespace quillon::github
