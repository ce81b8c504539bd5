// The pieces of the global git credential helper's installation that are
// plain text work: the helper command git stores and the commands that put
// back what the installation and its sweeps removed.
// Safety contract: the commands quote every word they hold, so a space or a
// shell character in a path, value or remote name can never split or extend
// a command (git's, or one the user runs to undo).
#ifndef QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_
#define QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::github {

inline constexpr char kHelperFileName[] = "git-credential-quillon.py";

// Where, in the host's configuration folder, what the installation removes
// from the user's git set-up is kept: one shell command per removed thing
// that puts it back. It may hold tokens, so it is private (0600), and it
// grows to at most kKeptMaxBytes; a removal past that is not kept.
inline constexpr char kKeptFileName[] = "git-credential-helper.previous";
inline constexpr size_t kKeptMaxBytes = 1 << 20;

// The shell command git runs as the helper: the interpreter running the
// target script, each path with backslashes turned into forward slashes and
// quoted as one shell word where it needs quoting. When either is gone (the
// checkout's venv removed by `make clean`, a moved checkout) the command
// steps aside silently, answering nothing, so git goes on to ask the user
// or the next helper instead of printing an error on every https use.
std::string HelperCommand(std::string_view interpreter, std::string_view target);

// The commands that put a removed thing back, each ending in a line feed:
// a configuration value (of the repository in `folder` for kRepository), a
// value of the configuration file `path`, a remote's URL `url` where
// `clean` now stands (of its several URLs, that one), and lines appended to
// a file.
enum class ConfigLevel { kSystem, kGlobal, kRepository };
std::string RestoreConfigValue(ConfigLevel level, std::string_view folder, std::string_view key,
                               std::string_view value);
std::string RestoreConfigFileValue(std::string_view path, std::string_view key,
                                   std::string_view value);
// A variable written without "=" (git reads it as true), which no git
// command writes: its section header and name appended to the file `path`.
std::string RestoreValuelessVariable(std::string_view path, std::string_view key);
std::string RestoreRemoteUrl(std::string_view folder, std::string_view remote, std::string_view url,
                             std::string_view clean);
std::string RestoreFileLines(std::string_view path, const std::vector<std::string>& lines);

}  // namespace quillon::github

#endif  // QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_
