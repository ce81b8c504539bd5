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

// The commands that turn the file at `path`, edited from `before` into
// `after` by removing lines and replacing some (a sweep of the user's git
// set-up), back into `before`, byte for byte: one shell command per run of
// changed lines, each ending in a line feed, the last run first (so a file
// edited again later is put back newest edit first when the commands run
// top down). Lines end at a line feed. Each command finds its place by the
// kept line before it (the how-manieth of its text) or the file's start,
// puts the removed lines back there (in place of what replaced them), and
// changes nothing when they are there already (anywhere before the kept
// line that followed them, where older commands of the file put lines back
// around them): running it twice, or after
// the same removal was made and restored again, leaves one copy. Where its
// place is gone, or a replaced line was changed since, it writes nothing
// and says so on stderr (status 2). It needs only sh, awk and cat, works on
// the bytes (LC_ALL=C), writes the file in place (its mode, owner and a
// link to it stay) and the whole new content first to "<path>.quillon-
// restore" (mode 0600), kept when the final write fails.
std::string RestoreEdit(std::string_view path, std::string_view before, std::string_view after);

}  // namespace quillon::github

#endif  // QUILLON_CORE_GITHUB_CREDENTIAL_HELPER_H_
