#include "core/git/git_remote.h"

#include "core/base/path_contain.h"

namespace quillon::git {

std::vector<RemoteEntry> ParseRemoteList(std::string_view output) {
  std::vector<RemoteEntry> remotes;
  std::string_view rest = TrimBlanks(output);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    const std::string_view url_piece = line.substr(tab + 1);
    if (url_piece.find('\t') != std::string_view::npos) continue;
    RemoteEntry entry;
    entry.name = std::string(TrimBlanks(line.substr(0, tab)));
    entry.url = std::string(url_piece.substr(0, url_piece.find(' ')));
    remotes.push_back(std::move(entry));
  }
  return remotes;
}

}  // namespace quillon::git
