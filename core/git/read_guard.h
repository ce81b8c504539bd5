// What keeps a read from running a program that a repository's own
// configuration names: the filter drivers (filter.<name>.clean, .smudge,
// .process) that .gitattributes selects, the diff drivers
// (diff.<name>.command, .textconv) and diff.external. A copied or unpacked
// repository brings its .git/config along (a clone cannot), and git runs
// these on a status, a diff or a show.
//
// Safety: git itself is the only reader of git's configuration. Which
// settings a read's git takes from the repository is asked of git (one
// `git config` listing, which runs nothing, in the same folder, with the
// same environment and settings as the read), for the repository and for
// every submodule the read lets git enter; nothing here follows an include,
// a .git file or a commondir file by rules of its own. The one answer
// without git is for a repository that is plain by construction: a .git
// folder (no link, no .git file) of regular files, with no commondir, no
// config.worktree, an index without submodules or a split index, and a
// configuration that names no include, work tree, filter or diff setting at
// all, with no folder above it holding a .git or a HEAD (a git folder git
// passes over would leave it to another): git reads no other file of the
// repository's there. Every file git
// would block on (a FIFO, a device) that can be named beforehand is looked
// at without opening it for a blocking read, and git's listing runs under a
// short time limit, so a read never waits on one; one that only the read's
// own git opens (a ref, an object, a .gitattributes) ends the read once
// git is seen waiting on it (GitInvocation::fifo_look). Every work tree a read
// lets git enter lies inside the workspace; a submodule whose work tree or
// git folder does not (or whose listing fails) is not entered. What an
// index is read with is one fixed buffer; git's listing is kept within
// kListingBytes; the answer is kept against the files it came from and
// asked again when one changes.
#ifndef QUILLON_CORE_GIT_READ_GUARD_H_
#define QUILLON_CORE_GIT_READ_GUARD_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/git/config_file.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// True for a key that names a program a read may run: filter.<name>.clean,
// .smudge, .process (and .required, which would fail the read once the
// others are off), diff.<name>.command, diff.<name>.textconv, diff.external.
bool IsDriverKey(std::string_view key);

// The buffer an index is read through (each read has its own, whatever the
// index's size), and the longest path of an entry it takes.
inline constexpr std::size_t kIndexBufferBytes = std::size_t{64} << 10;
// The largest repository configuration the plain check reads itself; a
// larger one is listed by git.
inline constexpr std::size_t kPlainConfigBytes = std::size_t{64} << 10;
// The most of git's listing kept for one repository; past it the read is
// refused (far beyond any real repository's and user's settings).
inline constexpr std::size_t kListingBytes = std::size_t{1} << 20;
// How long git's listing may take before the read is refused: a file it
// reads may be a FIFO, which would hold it (and the read after it) forever.
inline constexpr std::chrono::milliseconds kListingTimeLimit{2000};
// The most submodules (at every depth together) whose configuration one
// read asks git about; past it the rest are shown by their commit only
// (diff.ignoreSubmodules=dirty). Each is asked once per change of its files.
inline constexpr std::size_t kSubmoduleBudget = 1024;
// The most bytes of gitlink paths kept of one index: an entry's path may be
// as long as the index buffer, and what is kept lives on in the cache of
// index facts.
inline constexpr std::size_t kGitlinkBytes = std::size_t{1} << 20;

// The paths of the gitlink entries (submodules) of a git index file, in
// its order; `hash_bytes` is 20 (SHA-1) or 32 (SHA-256). nullopt for bytes
// that are no index git writes (versions 2 to 4), or that end inside an
// entry.
std::optional<std::vector<std::string>> IndexGitlinks(std::string_view index,
                                                      std::size_t hash_bytes = 20);

// What a read needs of one index file.
struct IndexFacts {
  bool exists = false;
  // Gitlink paths, at most kSubmoduleBudget + 1 of them and kGitlinkBytes
  // of paths together.
  std::vector<std::string> links;
  // The index holds gitlinks past those kept: git may enter any of them,
  // and none was asked about.
  bool more_links = false;
  // The hex id of the shared index its `link` extension names ("" for an
  // index that is not split): its entries are in "sharedindex.<id>" beside it.
  std::string shared;
  // The entries or extensions were not as git writes them.
  bool unreadable = false;
};

// The facts of the index at `path`, read through one kIndexBufferBytes
// buffer. Not a regular file: an error naming it (opened without waiting,
// never read).
Result<IndexFacts> ReadIndexFacts(const std::string& path, std::size_t hash_bytes = 20);

// An error naming `path` when it exists and is neither a regular file nor
// a folder, followed through a link (a FIFO git would wait on, a device);
// OK otherwise, a missing file included. Nothing is opened.
Status CheckNotSpecial(const std::string& path);

// The arguments of git's listing: every setting git reads in the folder,
// each with its scope and file.
Args DriverListingArgs();

// The guard for the `keys` found, given git's scoped listing (the output of
// DriverListingArgs; empty when not asked): the keys git lists from the
// repository's own scopes ("local", "worktree") count too, and the user's
// value of a key is the last one git lists from "system" or "global".
ReadGuard GuardFromListing(std::vector<std::string> keys, std::string_view listing);

// True when the repository whose top folder (its git folder, without a work
// tree) is `place` and whose common git folder is `common_dir` is one the
// user trusts: the values of quillon.trustedRepository in `listing` from the
// user's own scopes ("system", "global", "command"), read as git reads
// safe.directory: "*" trusts every repository, an empty value forgets the
// values before it, "~/" is `home`. One value names `place`, and the git
// folder is one a value names or lies in the .git folder of a folder one
// value names (a planted repository naming a trusted folder as its work
// tree, elsewhere or unpacked inside it, is not trusted). A repository's
// own configuration cannot add itself.
bool TrustedInListing(std::string_view listing, const std::string& place,
                      const std::string& common_dir, const std::string& home);

// The guard of a read in the canonical `folder` below the canonical `root`
// (the workspace). A plain repository (above) needs no git process; any
// other is listed by git, with each submodule git would enter, within
// `listing_limit` each. The answer is kept and reused until a file it came
// from changes (none is kept where the repository's configuration names an
// include: what it names may appear later; the file and folder a user's
// include names are among the files it is kept against).
ReadGuard GuardRead(Runner& runner, const std::string& folder, const std::string& root,
                    const std::string& home,
                    std::chrono::milliseconds listing_limit = kListingTimeLimit);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_READ_GUARD_H_
