// Reading `git remote -v` into the list of remotes the IDE shows, and the
// record of a URL a repository's configuration gives a remote.
#ifndef QUILLON_CORE_GIT_GIT_REMOTE_H_
#define QUILLON_CORE_GIT_GIT_REMOTE_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct RemoteEntry {
  std::string name;
  std::string url;  // as git shows it; user information is not touched here
};

// One entry per line of the form "NAME<TAB>URL (fetch)", in git's order, so
// each remote normally appears twice (fetch, then push). A line that does
// not split into exactly two pieces at tabs is skipped; the name is trimmed
// and the URL ends at its first blank, which drops "(fetch)" / "(push)".
std::vector<RemoteEntry> ParseRemoteList(std::string_view output);

// One "remote.<name>.url" or "remote.<name>.pushurl" setting (read with
// the other settings on where git connects: url_rewrites.h).
struct RemoteUrlSetting {
  std::string remote;
  bool push = false;  // pushurl
  std::string url;
};

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_REMOTE_H_
