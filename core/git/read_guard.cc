#include "core/git/read_guard.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

// git stops following includes there (and fails); so does the scan.
constexpr int kIncludeDepth = 10;
// Submodules named with slashes nest their folders under modules/.
constexpr int kModulesDepth = 16;
// The shared index files of a split index read at most per git folder (git
// keeps the one in use and those not yet expired).
constexpr size_t kSharedIndexes = 8;
// A .git file ("gitdir: <path>") or a commondir file is a line.
constexpr size_t kPointerFileBytes = 8192;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// An index as it was when its gitlinks were read: a poll of the same
// repository reads it again only once it changed.
struct IndexKey {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const IndexKey&) const = default;
};

IndexKey KeyOf(const std::string& path, const struct stat& st) {
  return IndexKey{path,
                  st.st_dev,
                  st.st_ino,
                  st.st_size,
                  st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The few indexes read last, newest first.
constexpr size_t kKnownIndexes = 16;
std::mutex known_indexes_mutex;
std::vector<std::pair<IndexKey, std::vector<std::string>>>& KnownIndexes() {
  static auto* known = new std::vector<std::pair<IndexKey, std::vector<std::string>>>();
  return *known;
}

uint32_t BigEndian32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

class Scanner {
 public:
  explicit Scanner(std::string home) : home_(std::move(home)) {}

  // The configuration files of a git folder (and of its common folder, its
  // worktree's, its submodules'); `work_tree` is where its index's paths
  // lie ("" when not known: a submodule's folder under modules/).
  void GitFolder(const std::string& git_dir, int depth = 0, const std::string& work_tree = "") {
    if (!seen_folders_.insert(git_dir).second) return;
    // core.worktree puts the work tree elsewhere (an absorbed submodule's
    // folder under modules/ names its own so): its index's gitlinks lie
    // there. Every value read is looked at, beside `work_tree`.
    std::vector<std::string> work_trees;
    if (!work_tree.empty()) work_trees.push_back(work_tree);
    sha256_ = false;
    GitFolderConfig(git_dir, &work_trees);
    // Its index's object ids are as long as its configuration says.
    bool sha256 = sha256_;
    const std::optional<std::string> common = PointerFile(JoinPath(git_dir, "commondir"), "");
    const std::string common_dir = common ? JoinPath(git_dir, *common) : "";
    if (common && seen_folders_.insert(common_dir).second) {
      sha256_ = false;
      GitFolderConfig(common_dir, &work_trees);
      sha256 = sha256 || sha256_;
      Modules(JoinPath(common_dir, "modules"), depth);
    }
    Modules(JoinPath(git_dir, "modules"), depth);
    for (const std::string& tree : work_trees) Gitlinks(git_dir, tree, depth, sha256);
  }

  // The configuration and worktree configuration of one git folder, adding
  // the core.worktree values they hold (relative to that folder).
  void GitFolderConfig(const std::string& git_dir, std::vector<std::string>* work_trees) {
    work_trees_.clear();
    ConfigFile(JoinPath(git_dir, "config"), 0);
    ConfigFile(JoinPath(git_dir, "config.worktree"), 0);
    for (const std::string& tree : work_trees_) work_trees->push_back(JoinPath(git_dir, tree));
    work_trees_.clear();
  }

  // What a ".git" file names ("gitdir: <path>"), against its folder.
  void GitFile(const std::string& path, int depth = 0) {
    if (const std::optional<std::string> target = PointerFile(path, "gitdir: ")) {
      GitFolder(JoinPath(ParentFolder(path), *target), depth, ParentFolder(path));
    }
  }

  // The repositories of the submodules the index of `git_dir` names, where
  // they lie in `work_tree` (a .git folder, or a .git file naming one).
  void Gitlinks(const std::string& git_dir, const std::string& work_tree, int depth, bool sha256) {
    if (work_tree.empty() || depth > kModulesDepth ||
        !seen_indexes_.insert(git_dir + '\0' + work_tree).second) {
      if (depth > kModulesDepth) out_.uncertain = true;
      return;
    }
    const std::string path = JoinPath(git_dir, "index");
    std::optional<std::vector<std::string>> links = IndexLinks(path, sha256);
    if (!links) return;
    // A split index (core.splitIndex) keeps most entries, gitlinks among
    // them, in a sharedindex.<id> file beside it: each one there is read too.
    // Each merged once, by a set: a linear search per link would take time
    // quadratic in an index of many gitlinks.
    std::set<std::string> have(links->begin(), links->end());
    for (const std::string& shared : SharedIndexes(git_dir)) {
      const std::optional<std::vector<std::string>> more = IndexLinks(shared, sha256);
      if (!more) return;
      for (const std::string& link : *more) {
        if (have.insert(link).second) links->push_back(link);
      }
    }
    for (const std::string& link : *links) {
      if (!Look()) return;
      const std::string sub = JoinPath(work_tree, link);
      const std::string dot_git = JoinPath(sub, ".git");
      // git follows a link there (to a git folder or a .git file).
      struct stat st {};
      if (stat(dot_git.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) GitFolder(dot_git, depth + 1, sub);
      if (S_ISREG(st.st_mode)) GitFile(dot_git, depth + 1);
    }
  }

  DriverScan Done() { return std::move(out_); }

 private:
  // The sharedindex.<id> files of a git folder; past kSharedIndexes, or
  // past kDriverScanLooks entries listed (a copied git folder stuffed with
  // files would be listed whole on every read), the scan is uncertain.
  std::vector<std::string> SharedIndexes(const std::string& git_dir) {
    std::vector<std::string> found;
    DIR* dir = opendir(git_dir.c_str());
    if (dir == nullptr) return found;
    size_t listed = 0;
    while (const dirent* entry = readdir(dir)) {
      if (++listed > kDriverScanLooks) {
        out_.uncertain = true;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name.substr(0, 12) != "sharedindex.") continue;
      if (found.size() >= kSharedIndexes) {
        out_.uncertain = true;
        break;
      }
      found.push_back(JoinPath(git_dir, name));
    }
    closedir(dir);
    return found;
  }

  // The gitlinks of the index at `path` (none when there is no index);
  // nullopt, the scan uncertain, when it cannot be read.
  std::optional<std::vector<std::string>> IndexLinks(const std::string& path, bool sha256) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) out_.uncertain = true;
      return std::vector<std::string>();
    }
    const IndexKey before = KeyOf(path + (sha256 ? "#sha256" : ""), st);
    {
      std::lock_guard<std::mutex> lock(known_indexes_mutex);
      for (const auto& [key, links] : KnownIndexes()) {
        if (key == before) return links;
      }
    }
    struct stat read_st {};
    Result<std::string> index = ReadFileUpTo(path, kIndexScanBytes, &read_st);
    if (!index.ok()) {
      if (index.status().code() != StatusCode::kNotFound) out_.uncertain = true;
      return std::nullopt;
    }
    std::optional<std::vector<std::string>> links = IndexGitlinks(*index, sha256 ? 32 : 20);
    if (!links) {
      out_.uncertain = true;
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(known_indexes_mutex);
    auto& known = KnownIndexes();
    if (known.size() >= kKnownIndexes) known.pop_back();
    known.insert(known.begin(), {KeyOf(path + (sha256 ? "#sha256" : ""), read_st), *links});
    return links;
  }

  // The one line of a pointer file after `prefix`; nullopt when absent.
  std::optional<std::string> PointerFile(const std::string& path, std::string_view prefix) {
    Result<std::string> text = ReadFileUpTo(path, kPointerFileBytes);
    if (!text.ok()) {
      if (text.status().code() != StatusCode::kNotFound) out_.uncertain = true;
      return std::nullopt;
    }
    std::string_view line = *text;
    const size_t end = line.find_first_of("\r\n");
    if (end != std::string_view::npos) line = line.substr(0, end);
    if (line.substr(0, prefix.size()) != prefix || line.size() == prefix.size())
      return std::nullopt;
    return std::string(line.substr(prefix.size()));
  }

  // Every folder below modules/ that is a git folder (holds HEAD); a
  // submodule named "a/b" lies in modules/a/b.
  void Modules(const std::string& folder, int depth) {
    if (depth > kModulesDepth) {
      out_.uncertain = true;
      return;
    }
    if (!Look()) return;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() >= kDriverScanFiles) {
        out_.uncertain = true;
        break;
      }
      names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      const std::string sub = JoinPath(folder, name);
      if (!IsDirectory(sub)) continue;
      if (Exists(JoinPath(sub, "HEAD"))) {
        GitFolder(sub, depth + 1);
      } else {
        Modules(sub, depth + 1);
      }
      if (out_.uncertain && (files_ > kDriverScanFiles || looks_ > kDriverScanLooks)) return;
    }
  }

  // Counts one folder or submodule path looked at; false, the scan
  // uncertain, past kDriverScanLooks.
  bool Look() {
    if (++looks_ <= kDriverScanLooks) return true;
    out_.uncertain = true;
    return false;
  }

  void ConfigFile(const std::string& path, int depth) {
    if (depth > kIncludeDepth) {
      out_.uncertain = true;
      return;
    }
    if (!seen_files_.insert(path).second) return;
    if (++files_ > kDriverScanFiles) {
      out_.uncertain = true;
      return;
    }
    Result<std::string> text = ReadFileUpTo(path, kDriverScanBytes - bytes_);
    if (!text.ok()) {
      // Missing is what most of these are; git skips a missing include too.
      if (text.status().code() != StatusCode::kNotFound) out_.uncertain = true;
      return;
    }
    bytes_ += text->size();
    const Result<std::vector<ConfigSection>> sections = ParseConfigText(*text);
    if (!sections.ok()) {
      out_.uncertain = true;
      return;
    }
    for (const ConfigSection& section : *sections) {
      for (const ConfigVariable& variable : section.variables) {
        if (variable.key == "core.worktree") {
          // Relative to the git folder the configuration belongs to.
          if (variable.value && !variable.value->empty()) work_trees_.push_back(*variable.value);
        } else if (variable.key == "extensions.objectformat") {
          sha256_ = variable.value && text::AsciiLower(*variable.value) == "sha256";
        } else if (IsDriverKey(variable.key)) {
          if (seen_keys_.insert(variable.key).second) out_.keys.push_back(variable.key);
        } else if (variable.value &&
                   (variable.key == "include.path" || (variable.key.rfind("includeif.", 0) == 0 &&
                                                       variable.key.ends_with(".path")))) {
          // Followed whatever the condition: a superset of what git reads.
          Include(path, *variable.value, depth);
        }
      }
    }
  }

  void Include(const std::string& from, const std::string& value, int depth) {
    if (value.empty()) return;
    std::string target;
    if (value.rfind("~/", 0) == 0) {
      if (home_.empty()) {
        out_.uncertain = true;
        return;
      }
      target = JoinPath(home_, value.substr(2));
    } else if (value[0] == '~') {
      out_.uncertain = true;  // another user's home: not looked up here
      return;
    } else {
      target = JoinPath(ParentFolder(from), value);
    }
    ConfigFile(target, depth + 1);
  }

  std::string home_;
  size_t bytes_ = 0;
  size_t files_ = 0;
  size_t looks_ = 0;
  std::set<std::string> seen_files_;
  std::set<std::string> seen_folders_;
  std::set<std::string> seen_indexes_;
  // The keys in out_.keys, so that each is added once without a search of
  // the list (a configuration of many keys would take quadratic time).
  std::set<std::string> seen_keys_;
  bool sha256_ = false;  // the last configuration read says extensions.objectFormat=sha256
  // The core.worktree values of the configuration being read.
  std::vector<std::string> work_trees_;
  DriverScan out_;
};

ConfigEntry ShortSubmoduleDiff() { return {"diff.submodule", "short"}; }

}  // namespace

std::optional<std::vector<std::string>> IndexGitlinks(std::string_view index, size_t hash_bytes) {
  // "DIRC", the version, the number of entries; each entry: times, device,
  // inode, mode, user, group, size (40 bytes), the object id, 2 bytes of
  // flags (2 more in version 3 and later when the extended flag is set),
  // then the path: NUL-ended and padded with NULs to a multiple of 8 bytes
  // (versions 2 and 3), or a count of bytes to drop from the previous path
  // and the rest NUL-ended (version 4).
  if (index.size() < 12 || index.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = BigEndian32(index, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t entries = BigEndian32(index, 8);
  std::vector<std::string> links;
  std::string path;
  size_t at = 12;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t start = at;
    if (index.size() - at < 40 + hash_bytes + 2) return std::nullopt;
    const uint32_t mode = BigEndian32(index, at + 24);
    at += 40 + hash_bytes;
    const unsigned flags =
        static_cast<unsigned char>(index[at]) << 8 | static_cast<unsigned char>(index[at + 1]);
    at += 2;
    if (version >= 3 && (flags & 0x4000) != 0) {
      if (index.size() - at < 2) return std::nullopt;
      at += 2;
    }
    if (version == 4) {
      // git's offset encoding: 7 bits a byte, each continued one adding 1.
      uint64_t drop = 0;
      for (int n = 0;; ++n) {
        if (at >= index.size() || n > 9) return std::nullopt;
        const unsigned char c = static_cast<unsigned char>(index[at++]);
        drop = (drop << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
        ++drop;
      }
      if (drop > path.size()) return std::nullopt;
      path.resize(path.size() - drop);
    } else {
      path.clear();
    }
    const size_t end = index.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    path.append(index.substr(at, end - at));
    at = end + 1;
    if (version != 4) {
      // Padded so that the entry takes a multiple of 8 bytes (1 to 8 NULs).
      const size_t padded = start + ((at - start + 7) / 8) * 8;
      if (padded > index.size()) return std::nullopt;
      at = padded;
    }
    if ((mode & 0170000) == 0160000) links.push_back(path);
  }
  return links;
}

bool IsDriverKey(std::string_view key) {
  if (key == "diff.external") return true;
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  if (section == "filter") {
    return name == "clean" || name == "smudge" || name == "process" || name == "required";
  }
  if (section == "diff") return name == "command" || name == "textconv";
  return false;
}

DriverScan ScanRepositoryDrivers(const std::string& folder, const std::string& root,
                                 const std::string& home) {
  Scanner scanner(home);
  std::string at = folder;
  for (int level = 0; !at.empty(); ++level) {
    const std::string dot_git = JoinPath(at, ".git");
    struct stat st {};
    if (stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) scanner.GitFolder(dot_git, 0, at);
      if (S_ISREG(st.st_mode)) scanner.GitFile(dot_git);
    }
    // A folder git may take for a git folder itself (older git finds a bare
    // repository by standing in it).
    if (Exists(JoinPath(at, "HEAD"))) scanner.GitFolder(at);
    if (at == root || at == "/" || !IsWithin(root, at)) break;
    at = ParentFolder(at);
  }
  return scanner.Done();
}

Args DriverListingArgs() {
  return {"config", "-z", "--show-scope", "--show-origin", "--get-regexp", "^(filter|diff)\\."};
}

ReadGuard GuardFromListing(std::vector<std::string> keys, std::string_view listing) {
  std::map<std::string, std::string> users;
  std::set<std::string> have(keys.begin(), keys.end());
  for (OriginEntry& entry : ParseScopedOriginListing(listing)) {
    if (!IsDriverKey(entry.key)) continue;
    if (entry.scope == "local" || entry.scope == "worktree") {
      if (have.insert(entry.key).second) keys.push_back(entry.key);
    } else if (entry.scope == "system" || entry.scope == "global") {
      // Written without "=": git reads true.
      users[entry.key] = entry.value.value_or("true");
    }
  }
  ReadGuard guard;
  for (const std::string& key : keys) {
    const auto user = users.find(key);
    if (user != users.end()) {
      guard.settings.push_back({key, user->second});
    } else if (key.ends_with(".textconv")) {
      guard.no_textconv = true;
    } else if (key.ends_with(".command") || key == "diff.external") {
      guard.no_ext_diff = true;
    } else {
      guard.settings.push_back({key, key.ends_with(".required") ? "false" : ""});
    }
  }
  // diff.submodule=diff has a diff run `git diff` in each submodule, a
  // child that takes none of these options and would run the submodule's
  // own diff programs: a read that turns any off shows submodules the
  // short way (a setting, so that it outranks the user's).
  if (guard.no_ext_diff || guard.no_textconv) guard.settings.push_back(ShortSubmoduleDiff());
  return guard;
}

ReadGuard GuardRead(Runner& runner, const std::string& folder, const std::string& root,
                    const std::string& home) {
  DriverScan scan = ScanRepositoryDrivers(folder, root, home);
  if (scan.keys.empty() && !scan.uncertain) return ReadGuard();
  // Lists only (runs nothing); a configuration git cannot read fails the
  // read that follows as well.
  const GitResult listing = runner.Run(DriverListingArgs(), folder);
  ReadGuard guard = GuardFromListing(std::move(scan.keys), listing.stdout_text);
  // git lists the drivers of the repository it finds, not of its
  // submodules: where the scan could not see them all, a read does not
  // look into a submodule's work tree (whose own drivers a status there
  // would run); a submodule at another commit still shows.
  if (scan.uncertain) {
    guard.settings.push_back({"diff.ignoreSubmodules", "dirty"});
    if (!guard.no_ext_diff && !guard.no_textconv) guard.settings.push_back(ShortSubmoduleDiff());
  }
  return guard;
}

}  // namespace quillon::git
