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

}  // namespace

std::string HelperCommand(std::string_view interpreter, std::string_view target) {
  const std::string python = ShellQuote(ForwardSlashes(interpreter));
  const std::string script = ShellQuote(ForwardSlashes(target));
  // git runs the text after "!" through its shell with the operation
  // appended: "<command> get". A function takes the operation as "$@".
  return "!f() { test -x " + python + " && test -f " + script + " || exit 0; exec " + python + " " +
         script + " \"$@\"; }; f";
}

std::string RestoreConfigValue(ConfigLevel level, std::string_view folder, std::string_view key,
                               std::string_view value) {
  const std::string where = level == ConfigLevel::kSystem ? "git config --system"
                            : level == ConfigLevel::kGlobal
                                ? "git config --global"
                                : "git -C " + ShellQuote(folder) + " config --local";
  return where + " --add " + ShellQuote(key) + " " + ShellQuote(value) + "\n";
}

std::string RestoreConfigFileValue(std::string_view path, std::string_view key,
                                   std::string_view value) {
  return "git config --file " + ShellQuote(path) + " --add " + ShellQuote(key) + " " +
         ShellQuote(value) + "\n";
}

std::string RestoreValuelessVariable(std::string_view path, std::string_view key) {
  // "section.sub.name": the subsection (which may hold dots) between the
  // first and the last dot, written back in quotes with git's escapes.
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  std::string header = "[" + std::string(key.substr(0, first));
  if (first != last) {
    header += " \"";
    for (const char c : key.substr(first + 1, last - first - 1)) {
      if (c == '"' || c == '\\') header.push_back('\\');
      header.push_back(c);
    }
    header += "\"";
  }
  header += "]";
  const std::string name(last == std::string_view::npos ? key : key.substr(last + 1));
  return RestoreFileLines(path, {header, "\t" + name});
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
