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

std::string RemoveCredentialSections(std::string_view config,
                                     std::vector<std::vector<std::string>>* removed) {
  std::string out;
  out.reserve(config.size());
  size_t line = 0;
  while (line < config.size()) {
    if (config.substr(line, kHeader.size()) == kHeader) {
      const size_t end = RemovableSectionEnd(config, line);
      if (end != std::string_view::npos) {
        if (removed) {
          std::vector<std::string>& lines = removed->emplace_back();
          for (size_t at = line; at < end;) {
            const size_t eol = config.find('\n', at);
            lines.emplace_back(config.substr(at, eol - at));
            at = eol + 1;
          }
        }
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

std::string RestoreConfigValue(ConfigLevel level, std::string_view folder, std::string_view key,
                               std::string_view value) {
  const std::string where = level == ConfigLevel::kSystem ? "git config --system"
                            : level == ConfigLevel::kGlobal
                                ? "git config --global"
                                : "git -C " + ShellQuote(folder) + " config --local";
  return where + " --add " + ShellQuote(key) + " " + ShellQuote(value) + "\n";
}

std::string RestoreRemoteUrl(std::string_view folder, std::string_view remote, std::string_view url,
                             std::string_view clean) {
  // "remote set-url" refuses a remote with several URLs; a fixed value
  // names the one to put back.
  return "git -C " + ShellQuote(folder) + " config --local --fixed-value --replace-all " +
         ShellQuote("remote." + std::string(remote) + ".url") + " " + ShellQuote(url) + " " +
         ShellQuote(clean) + "\n";
}

std::string RestoreFileLines(std::string_view path, const std::vector<std::string>& lines) {
  std::string command = "printf '%s\\n'";
  for (const std::string& line : lines) command += " " + ShellQuote(line);
  return command + " >> " + ShellQuote(path) + "\n";
}

}  // namespace quillon::github
