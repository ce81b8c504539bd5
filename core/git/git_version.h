// Which git the server runs, and whether it is one the git routes support:
// the program PATH names, asked for its version once per file (the answer
// is kept by the file's identity, so replacing git is noticed at once).
//
// Safety: the version text is outside text; anything that does not read as
// "git version MAJOR.MINOR[.PATCH]..." tells nothing, and the routes then
// run git as they would on a supported one.
#ifndef QUILLON_CORE_GIT_GIT_VERSION_H_
#define QUILLON_CORE_GIT_GIT_VERSION_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillon::git {

struct GitVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

constexpr bool operator<(const GitVersion& a, const GitVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

// The oldest git the routes support (Debian 11's), and the first that
// refuses a bare repository it finds instead of being named
// (safe.bareRepository): before it the routes check what git found.
inline constexpr GitVersion kOldestSupportedGit{2, 30, 0};
inline constexpr GitVersion kGitRefusingFoundBareRepositories{2, 38, 0};

// "git version 2.30.2", "git version 2.39.5.windows.1", "git version 2.37.1
// (Apple Git-137.1)": the first three numbers (a missing patch is 0).
std::optional<GitVersion> ParseGitVersion(std::string_view text);

// "2.30.2".
std::string VersionText(const GitVersion& version);

// The file a program name is started from when looked up on `path_list`
// (PATH's entries, an empty one being the current folder): the first that
// is an executable file; "" when there is none.
std::string FindOnPath(std::string_view name, std::string_view path_list);

struct FoundGit {
  std::string path;                   // "" when PATH names no git
  std::optional<GitVersion> version;  // nullopt when git did not tell
};

// The git `path_list` names and its version ("git --version", run the
// first time that file is seen; an answer that could not be had is asked
// again next time).
FoundGit FindGit(std::string_view path_list);

// The refusal of a git older than kOldestSupportedGit: "git 2.29.2
// (/usr/bin/git) is too old: Quillon needs git 2.30 or later"; nullopt for
// any other (a supported one, or one whose version is unknown).
std::optional<std::string> TooOldGit(const FoundGit& git);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_VERSION_H_
