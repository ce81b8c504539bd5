// The distributions installed in a Python environment, read from its
// metadata files the way `pip list --format=json` reports them: the
// environment's site-packages (and, when its pyvenv.cfg includes them, the
// user's and the base installation's), with the folders their .pth files
// add, each searched for *.dist-info and *.egg-info; the first of a name
// found counts; sorted by normalised name; editable installs carry the
// project's folder.
//
// Safety contract: everything here only reads the file system and runs
// nothing: no interpreter, no pip, no .pth line (an "import" line is passed
// over, never executed). The environment may be a cloned repository's, so
// every file is outside text: a file is read only when it is a regular file,
// and only up to its budget (kMetadataBytes, kPthBytes, kDirectUrlBytes);
// at most kInstalledLooks directory entries are looked at and
// kInstalledReadBytes read in one listing, and at most kPthFolders folders
// taken from kPthLines path lines of .pth files, past which the listing says it was cut. Texts that
// are not UTF-8 are shown with U+FFFD.
#ifndef QUILLON_CORE_VENV_INSTALLED_DISTS_H_
#define QUILLON_CORE_VENV_INSTALLED_DISTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/venv/package_parsers.h"

namespace quillon::venv {

// What is read of one metadata file (METADATA, PKG-INFO): its headers come
// first, so the rest, a long description, is never needed.
inline constexpr size_t kMetadataBytes = size_t{256} << 10;
// What is read of one .pth file and of one direct_url.json or .egg-link.
inline constexpr size_t kPthBytes = size_t{256} << 10;
inline constexpr size_t kDirectUrlBytes = size_t{64} << 10;
// Directory entries looked at in one listing, all folders together.
inline constexpr size_t kInstalledLooks = 200000;
// Folders a listing takes from .pth files (each path line naming a folder
// counts, new or not), and path lines it looks at in all its .pth files.
inline constexpr size_t kPthFolders = 1000;
inline constexpr size_t kPthLines = 10000;
// Bytes one listing reads of all its files together (its time and memory
// whatever the environment's files hold).
inline constexpr size_t kInstalledReadBytes = size_t{64} << 20;

// A project name in its normal form: lower case, each run of "-", "_" and
// "." one "-".
std::string CanonicalProjectName(std::string_view name);

// A version as pip shows it: the normal form of a PEP 440 version
// ("1.0.0-Beta.1" is "1.0.0b1", "v01.02" is "1.2"), or the text as given
// when it is none.
std::string ShownVersion(std::string_view version);

// The Name and Version headers of a core-metadata document (the first of
// each, looked up case-insensitively; the headers end at the first empty
// line or the first line that is no header).
struct CoreMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
};
CoreMetadata ParseCoreMetadata(std::string_view text);

// The folders searched, in order, for the environment at `env_dir`; `home`
// is the server's HOME (for the user's site-packages of an environment
// that includes the system's).
std::vector<std::string> EnvironmentSearchPath(const std::string& env_dir, const std::string& home,
                                               bool windows, bool* cut);

struct InstalledListing {
  PackageList list;
  bool searched = false;  // a site-packages folder of the environment was found
};

// The environment's distributions, as `pip list --format=json` lists them.
InstalledListing ListInstalledDistributions(const std::string& env_dir, const std::string& home,
                                            bool windows);

}  // namespace quillon::venv

#endif  // QUILLON_CORE_VENV_INSTALLED_DISTS_H_
