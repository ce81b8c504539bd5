// What keeps a read from running a program that a repository's own
// configuration names: the filter drivers (filter.<name>.clean, .smudge,
// .process) that .gitattributes selects, the diff drivers
// (diff.<name>.command, .textconv) and diff.external. A copied or unpacked
// repository brings its .git/config along (a clone cannot), and git runs
// these on a status, a diff or a show.
//
// Safety: the files looked at are every configuration file git could read
// as the repository's own for a folder (the .git folder or file of each
// folder from it up to the workspace root, a folder that may be a git
// folder itself, the common folder of a linked worktree, the worktree
// configuration, the configuration of every submodule under modules/ and
// of every submodule the index (or a split index's shared index files)
// names whose repository lies in its own work tree, beside the git folder
// or where core.worktree puts it (git's status looks into each, and the
// settings a read gives git reach the git it runs there), and every file
// these include, whatever the include's condition): a superset, so
// whichever of them git takes, the drivers it names are known. Every file
// is read within kDriverScanBytes in all, and at most kDriverScanFiles
// files and kDriverScanLooks folders and submodule paths are looked at;
// past either, or where a file cannot be parsed, git itself is asked which
// drivers its repository's configuration names. Nothing here runs a
// program.
#ifndef QUILLON_CORE_GIT_READ_GUARD_H_
#define QUILLON_CORE_GIT_READ_GUARD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/config_file.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// The configuration bytes a scan reads at most, all files together, and
// the most files it opens.
inline constexpr std::size_t kDriverScanBytes = std::size_t{4} << 20;
inline constexpr std::size_t kDriverScanFiles = 256;
// The most folders under modules/ and submodule paths of an index a scan
// looks at, and the most entries of one git folder it lists (for a split
// index's files): a copied repository may bring a vast tree of empty
// folders, an index of countless gitlinks or a git folder stuffed with
// files, which every read would otherwise walk.
inline constexpr std::size_t kDriverScanLooks = 4096;

// True for a key that names a program a read may run: filter.<name>.clean,
// .smudge, .process (and .required, which would fail the read once the
// others are off), diff.<name>.command, diff.<name>.textconv, diff.external.
bool IsDriverKey(std::string_view key);

struct DriverScan {
  std::vector<std::string> keys;  // driver keys found, each once
  // Some file could not be parsed, or the budget ran out: git must be asked.
  bool uncertain = false;
};

// The index bytes read at most to find a repository's submodules (the
// gitlinks git's status and diff look into); a larger index counts as
// uncertain.
inline constexpr std::size_t kIndexScanBytes = std::size_t{32} << 20;

// The paths of the gitlink entries (submodules) of a git index file, in
// its order; `hash_bytes` is 20 (SHA-1) or 32 (SHA-256). nullopt for bytes
// that are no index git writes (versions 2 to 4), or that end inside an
// entry.
std::optional<std::vector<std::string>> IndexGitlinks(std::string_view index,
                                                      std::size_t hash_bytes = 20);

// The driver keys of every configuration file git could read as the
// repository's own for the canonical `folder`, looking no higher than the
// canonical `root` (the workspace). `home` expands "~/" in includes.
DriverScan ScanRepositoryDrivers(const std::string& folder, const std::string& root,
                                 const std::string& home);

// The arguments that ask git for every driver setting it reads in the
// folder, with the scope of each.
Args DriverListingArgs();

// The guard for the `keys` found, given git's scoped listing (the output of
// DriverListingArgs; empty when not asked): the keys git lists from the
// repository's own scopes ("local", "worktree") count too, and the user's
// value of a key is the last one git lists from "system" or "global".
ReadGuard GuardFromListing(std::vector<std::string> keys, std::string_view listing);

// ScanRepositoryDrivers, then git asked (one `git config` run, which runs
// nothing) only when a driver key was found or the scan was uncertain.
ReadGuard GuardRead(Runner& runner, const std::string& folder, const std::string& root,
                    const std::string& home);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_READ_GUARD_H_
