#include "core/git/git_remote.h"

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {

std::vector<RemoteEntry> ParseRemoteList(std::string_view output) {
  std::vector<RemoteEntry> remotes;
  for (const std::string_view line : text::SplitOn(text::StripCSpace(output), '\n')) {
    const size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    const std::string_view url_piece = line.substr(tab + 1);
    if (url_piece.find('\t') != std::string_view::npos) continue;
    RemoteEntry entry;
    entry.name = std::string(text::StripCSpace(line.substr(0, tab)));
    entry.url = std::string(url_piece.substr(0, url_piece.find(' ')));
    remotes.push_back(std::move(entry));
  }
  return remotes;
}

}  // namespace quillon::git
