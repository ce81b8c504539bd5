#include "core/git/read_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {
namespace {

// Submodules inside submodules are asked about this deep at most.
constexpr int kSubmoduleDepth = 16;
// The least time before a listing began within which a file's change makes
// the answer one not kept (the kernel's coarse clock lags by a tick).
constexpr long long kFileClockMarginNs = 10'000'000;
// The index facts and guards kept, newest first.
constexpr size_t kKnownIndexes = 16;
constexpr size_t kKnownGuards = 64;

// The files of a git folder a read's git opens (as git names them there):
// each must be a regular file, or missing, before git may run; git would
// wait on a FIFO among them for ever.
constexpr const char* kGitFolderFiles[] = {"config",
                                           "commondir",
                                           "config.worktree",
                                           "index",
                                           "HEAD",
                                           "packed-refs",
                                           "shallow",
                                           "objects/info/alternates",
                                           "info/exclude",
                                           "info/attributes",
                                           "info/sparse-checkout"};

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

uint32_t BigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

// Where an index's bytes come from: a file or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `to`; 0 at the end, less than 0 on an error.
  virtual ssize_t Read(char* to, size_t n) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  ssize_t Read(char* to, size_t n) override {
    n = std::min(n, bytes_.size());
    memcpy(to, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ssize_t Read(char* to, size_t n) override {
    for (;;) {
      const ssize_t got = read(fd_, to, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }

 private:
  int fd_;
};

// A source read through one buffer of fixed size: what is asked for at once
// (an entry's fixed part, a path) must fit in it.
class Chunked {
 public:
  Chunked(ByteSource& source, size_t capacity) : source_(source), buffer_(capacity) {}

  // At least `n` bytes available from At(); false at the end or past the
  // buffer.
  bool Need(size_t n) {
    if (end_ - pos_ >= n) return true;
    if (n > buffer_.size()) return false;
    if (pos_ > 0) {
      memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n) {
      const ssize_t got = source_.Read(buffer_.data() + end_, buffer_.size() - end_);
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
    }
    return true;
  }
  const char* At() const { return buffer_.data() + pos_; }
  size_t Available() const { return end_ - pos_; }
  void Skip(size_t n) {
    pos_ += n;
    consumed_ += n;
  }
  // Skips `n` bytes, more than the buffer holds too.
  bool SkipAny(uint64_t n) {
    while (n > 0) {
      if (Available() == 0 && !Need(1)) return false;
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, Available()));
      Skip(step);
      n -= step;
    }
    return true;
  }
  // The offset from At() of the next NUL; nullopt when none is within the
  // buffer (or the source ends first).
  std::optional<size_t> FindNul() {
    size_t from = 0;
    for (;;) {
      if (const void* hit = memchr(At() + from, 0, Available() - from))
        return static_cast<size_t>(static_cast<const char*>(hit) - At());
      from = Available();
      if (!Need(from + 1)) return std::nullopt;
    }
  }
  uint64_t consumed() const { return consumed_; }

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

std::string Hex(const char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The entries of an index ("DIRC", the version, the number of entries;
// each entry: times, device, inode, mode, user, group, size (40 bytes), the
// object id, 2 bytes of flags (2 more when the extended flag is set, which
// git writes from version 3 on and reads in any), then the path: NUL-ended and padded with NULs to
// a multiple of 8 bytes (versions 2 and 3), or a count of bytes to drop from the previous path and
// the rest NUL-ended (version 4)), then its extensions (a 4-byte signature, a 4-byte size, the
// data) up to the trailing object id of the whole file, `total` bytes long. False when the entries
// are not as git writes them; *extensions_ok false when only the extensions are not.
bool ParseIndex(ByteSource& source, uint64_t total, size_t hash_bytes, size_t max_links,
                size_t max_link_bytes, IndexFacts* facts, bool* extensions_ok) {
  *extensions_ok = false;
  Chunked in(source, kIndexBufferBytes);
  if (!in.Need(12) || memcmp(in.At(), "DIRC", 4) != 0) return false;
  const uint32_t version = BigEndian32(in.At() + 4);
  if (version < 2 || version > 4) return false;
  const uint32_t entries = BigEndian32(in.At() + 8);
  in.Skip(12);
  std::string path;
  size_t link_bytes = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t fixed = 40 + hash_bytes + 2;
    if (!in.Need(fixed)) return false;
    const uint32_t mode = BigEndian32(in.At() + 24);
    const unsigned flags = static_cast<unsigned char>(in.At()[40 + hash_bytes]) << 8 |
                           static_cast<unsigned char>(in.At()[40 + hash_bytes + 1]);
    in.Skip(fixed);
    size_t length = fixed;
    // git reads the second flags word whenever the extended flag is set,
    // whatever the version (it writes one only from version 3 on).
    if ((flags & 0x4000) != 0) {
      if (!in.Need(2)) return false;
      in.Skip(2);
      length += 2;
    }
    // The name's length is the flags' low 12 bits (the bytes up to a NUL
    // only where they are all set), as git reads it: a NUL inside does not
    // end the entry.
    const size_t named = flags & 0xfff;
    size_t kept = 0;  // of the previous name (version 4)
    if (version == 4) {
      // git's offset encoding: 7 bits a byte, each continued one adding 1.
      uint64_t drop = 0;
      for (int n = 0;; ++n) {
        if (n > 9 || !in.Need(1)) return false;
        const auto c = static_cast<unsigned char>(in.At()[0]);
        in.Skip(1);
        drop = (drop << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
        ++drop;
      }
      if (drop > path.size()) return false;
      path.resize(path.size() - drop);
      kept = path.size();
    } else {
      path.clear();
    }
    size_t stored = 0;  // the bytes of the name in this entry
    if (named == 0xfff) {
      const std::optional<size_t> nul = in.FindNul();
      if (!nul) return false;
      stored = *nul;
    } else {
      if (named < kept) return false;
      stored = named - kept;
    }
    if (!in.Need(stored + 1)) return false;
    path.append(in.At(), stored);
    if (path.size() > kIndexBufferBytes) return false;
    in.Skip(stored + 1);
    length += stored + 1;
    if (version != 4) {
      // Padded so that the entry takes a multiple of 8 bytes (1 to 8 NULs).
      const size_t pad = (8 - length % 8) % 8;
      if (pad > 0 && !in.Need(pad)) return false;
      in.Skip(pad);
    }
    if ((mode & 0170000) == 0160000) {
      // git's file operations take the name up to a NUL inside it.
      std::string name = path.substr(0, path.find('\0'));
      if (facts->links.size() <= max_links && name.size() <= max_link_bytes - link_bytes) {
        link_bytes += name.size();
        facts->links.push_back(std::move(name));
      } else {
        facts->more_links = true;
      }
    }
  }
  // The extensions, up to the file's own object id.
  while (in.consumed() + hash_bytes < total) {
    if (total - in.consumed() - hash_bytes < 8 || !in.Need(8)) return true;
    const std::string_view signature(in.At(), 4);
    const uint32_t size = BigEndian32(in.At() + 4);
    in.Skip(8);
    if (size > total - in.consumed() - hash_bytes) return true;
    if (signature == "link") {
      if (size < hash_bytes || !in.Need(hash_bytes)) return true;
      facts->shared = Hex(in.At(), hash_bytes);
      in.Skip(hash_bytes);
      if (!in.SkipAny(size - hash_bytes)) return true;
    } else if (!in.SkipAny(size)) {
      return true;
    }
  }
  *extensions_ok = in.consumed() + hash_bytes == total;
  return true;
}

// An index as it was when its facts were read: a poll of the same
// repository reads it again only once it changed.
struct FileKey {
  std::string path;
  bool exists = false;
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const std::string& path, const struct stat& st) {
  return FileKey{path,
                 true,
                 st.st_mode,
                 st.st_dev,
                 st.st_ino,
                 st.st_size,
                 st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The file at `path` as it is now (lstat: a link is its own entry).
FileKey Stamp(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return FileKey{path};
  return KeyOf(path, st);
}

std::mutex known_indexes_mutex;
std::vector<std::pair<FileKey, IndexFacts>>& KnownIndexes() {
  static auto* known = new std::vector<std::pair<FileKey, IndexFacts>>();
  return *known;
}

Result<IndexFacts> CachedIndexFacts(const std::string& path, size_t hash_bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const FileKey key = KeyOf(path + (hash_bytes == 32 ? "#sha256" : ""), st);
    {
      std::lock_guard<std::mutex> lock(known_indexes_mutex);
      for (const auto& [known, facts] : KnownIndexes()) {
        if (known == key) return facts;
      }
    }
    Result<IndexFacts> facts = ReadIndexFacts(path, hash_bytes);
    if (!facts.ok()) return facts;
    std::lock_guard<std::mutex> lock(known_indexes_mutex);
    auto& known = KnownIndexes();
    if (known.size() >= kKnownIndexes) known.pop_back();
    known.insert(known.begin(), {key, *facts});
    return facts;
  }
  return ReadIndexFacts(path, hash_bytes);
}

// The user's values and the repository's keys of the listings read so far,
// as one guard.
ReadGuard BuildGuard(const std::vector<std::string>& keys,
                     const std::map<std::string, std::string>& users) {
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
  return guard;
}

// diff.submodule=diff has a diff run `git diff` in each submodule, a
// child that takes none of a read's diff options: a read that turns any
// off shows submodules the short way (a setting, so that it outranks the
// user's).
ConfigEntry ShortSubmoduleDiff() { return {"diff.submodule", "short"}; }

bool UserScope(std::string_view scope) { return scope == "system" || scope == "global"; }
bool OwnScope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

constexpr char kNotRegular[] = " is not a regular file; a read does not wait on it";

// What the answer to one guard question came from.
struct Answer {
  std::vector<FileKey> stamps;
  ReadGuard guard;
};

// git's answers for a folder, asked again when a file they came from changed.
class KnownGuards {
 public:
  std::optional<ReadGuard> Find(const std::string& key) {
    std::vector<FileKey> stamps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = std::find_if(known_.begin(), known_.end(),
                                   [&](const auto& entry) { return entry.first == key; });
      if (it == known_.end()) return std::nullopt;
      stamps = it->second.stamps;
    }
    for (const FileKey& stamp : stamps) {
      if (!(Stamp(stamp.path) == stamp)) return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(known_.begin(), known_.end(),
                                 [&](const auto& entry) { return entry.first == key; });
    if (it == known_.end() || !(it->second.stamps == stamps)) return std::nullopt;
    return it->second.guard;
  }
  void Keep(const std::string& key, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(known_, [&](const auto& entry) { return entry.first == key; });
    if (known_.size() >= kKnownGuards) known_.pop_back();
    known_.insert(known_.begin(), {key, std::move(answer)});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Answer>> known_;
};

KnownGuards& Known() {
  static auto* known = new KnownGuards();
  return *known;
}

// A repository git finds with no process of its own asked: the first
// folder from `folder` up holding .git has a .git folder (not a link, not a
// .git file) that is a git folder (HEAD, objects, refs), no folder on the
// way holds HEAD, and the git folder holds regular files only where git
// reads: a configuration naming no include, work tree, object format,
// filter or diff setting, no commondir or config.worktree, an index with no
// gitlink and no shared index; or no folder from `folder` up holds a .git
// or a HEAD at all. Where a file git would read is a FIFO or a device,
// *refused names it.
bool PlainRepository(const std::string& folder, std::string* refused) {
  std::string at = folder;
  std::string git_dir;
  for (;;) {
    // git looks for .git first, then takes a folder holding HEAD for a git
    // folder itself.
    const std::string dot_git = JoinPath(at, ".git");
    struct stat st {};
    if (lstat(dot_git.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (Status special = CheckNotSpecial(dot_git); !special.ok()) {
          *refused = special.message();
        }
        return false;
      }
      git_dir = dot_git;
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (Exists(JoinPath(at, "HEAD"))) return false;
    // No folder up to the system's root holds a .git or a HEAD: git finds
    // no repository, and runs nothing of one.
    if (at == "/" || at.empty()) return true;
    at = ParentFolder(at);
  }
  // A .git folder git does not take for a git folder (a HEAD it does not
  // read as a reference, a folder it cannot enter) is passed over: git goes
  // on to the folder itself as a bare one, then up to the next .git. No
  // copy of git's test of a git folder is kept here: only where git would
  // find nothing else is this one the repository by construction.
  for (std::string up = at;; up = ParentFolder(up)) {
    if (Exists(JoinPath(up, "HEAD"))) return false;
    if (up != at && Exists(JoinPath(up, ".git"))) return false;
    if (up == "/" || up.empty()) break;
  }
  for (const char* name : kGitFolderFiles) {
    if (Status special = CheckNotSpecial(JoinPath(git_dir, name)); !special.ok()) {
      *refused = special.message();
      return false;
    }
  }
  struct stat st {};
  const auto regular = [&](const char* name) {
    return lstat(JoinPath(git_dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const auto folder_at = [&](const char* name) {
    return lstat(JoinPath(git_dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!regular("HEAD") || !folder_at("objects") || !folder_at("refs") || !regular("config"))
    return false;
  if (Exists(JoinPath(git_dir, "commondir")) || Exists(JoinPath(git_dir, "config.worktree")))
    return false;
  const Result<std::string> config = ReadFileUpTo(JoinPath(git_dir, "config"), kPlainConfigBytes);
  if (!config.ok()) return false;
  const std::string lower = text::AsciiLower(*config);
  for (const char* word : {"include", "worktree", "objectformat", "filter", "diff"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  const std::string index = JoinPath(git_dir, "index");
  if (lstat(index.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  const Result<IndexFacts> facts = CachedIndexFacts(index, 20);
  if (!facts.ok()) {
    *refused = facts.status().message();
    return false;
  }
  return !facts->unreadable && facts->links.empty() && !facts->more_links && facts->shared.empty();
}

// git's listing asked for a repository and the submodules a read enters.
class Asker {
 public:
  Asker(Runner& runner, std::string root, std::string home, std::chrono::milliseconds limit)
      : runner_(runner), root_(std::move(root)), home_(std::move(home)), limit_(limit) {}

  // The repository for `folder` (a submodule's work tree from `depth` 1 on);
  // false once the read is refused.
  bool Repository(const std::string& folder, int depth) {
    // The files git reads first, named before it could wait on one: from
    // the folder up to the first .git (a submodule's own only), with each
    // folder on the way (a .git made in one changes the answer).
    for (std::string at = folder;; at = ParentFolder(at)) {
      const std::string dot_git = JoinPath(at, ".git");
      StampOnce(at);
      StampOnce(dot_git);
      if (!Refuse(CheckNotSpecial(JoinPath(at, "HEAD"))) || !Refuse(CheckNotSpecial(dot_git)))
        return false;
      if (Exists(dot_git)) {
        for (const char* name : kGitFolderFiles) {
          if (!Refuse(CheckNotSpecial(JoinPath(dot_git, name)))) return false;
        }
        break;
      }
      if (depth > 0 || at == root_ || at == "/" || !IsWithin(root_, at)) break;
    }
    LocatedRun listing = runner_.RunLocated(DriverListingArgs(), folder, limit_);
    const GitResult& run = listing.run;
    if (!run.ok && run.stderr_text == kTimedOutText) {
      refused_ = "git did not list the configuration of " + folder + " within " +
                 std::to_string(limit_.count()) +
                 " ms: a file it reads (an include, a .git file, a commondir) may be a FIFO; a "
                 "read does not wait on it";
      return false;
    }
    if (!run.ok && run.code == -1 && run.stderr_text.starts_with("Command output exceeded")) {
      refused_ = "The configuration of " + folder + " lists more than " +
                 std::to_string(kListingBytes) + " bytes of settings";
      return false;
    }
    if (!listing.told) listing.place = ReadRepoPlace(runner_.Run(RepoPlaceArgs(), folder), folder);
    const bool listed = run.ok;
    bool outside = false;
    if (depth > 0) {
      // A submodule git would enter: the repository git finds there is its
      // own (not the superproject's), listed, with every folder inside.
      if (!listed || !listing.place || listing.place->top.empty() ||
          !PlaceInsideRoot(*listing.place, root_) ||
          RealPath(listing.place->top) == RealPath(parent_top_)) {
        ignore_all_ = true;
        return true;
      }
    } else {
      if (!listing.place) return true;  // no repository: git says so itself
      if (!listed) {
        refused_ = "git could not list the repository's configuration: " + run.stderr_text;
        return false;
      }
      // One outside the workspace is refused by the routes, some only once
      // their first git run told where it lies: until then its drivers are
      // off like any repository's, it is trusted by no one and none of its
      // submodules is entered, and none of its files is looked at here.
      if (!PlaceInsideRoot(*listing.place, root_)) outside = true;
    }
    const RepoPlace& place = *listing.place;
    if (outside) {
      for (OriginEntry& entry : ParseScopedOriginListing(run.stdout_text)) {
        if (OwnScope(entry.scope) && IsDriverKey(entry.key) && seen_keys_.insert(entry.key).second)
          keys_.push_back(entry.key);
      }
      ignore_all_ = true;
      not_kept_ = true;  // asked again at the next read
      return true;
    }
    const std::string base = place.top.empty() ? place.git_dir : place.top;
    for (const std::string& dir : {place.git_dir, place.common_dir}) {
      for (const char* name : kGitFolderFiles) {
        if (!Refuse(CheckNotSpecial(JoinPath(dir, name)))) return false;
        StampOnce(JoinPath(dir, name));
      }
      StampOnce(dir);
    }
    size_t hash_bytes = 20;
    std::vector<std::string> own;
    for (OriginEntry& entry : ParseScopedOriginListing(run.stdout_text)) {
      if (const std::string file = OriginFile(entry.origin); !file.empty()) {
        StampOnce(JoinPath(base, file));
        StampOnce(ParentFolder(JoinPath(base, file)));
      }
      const bool include = entry.key == "include.path" || entry.key.starts_with("includeif.");
      if (include && UserScope(entry.scope)) StampUserInclude(entry);
      if (OwnScope(entry.scope)) {
        if (IsDriverKey(entry.key)) own.push_back(entry.key);
        if (include) includes_ = true;
        if (entry.key == "extensions.objectformat")
          hash_bytes = text::AsciiLower(entry.value.value_or("")) == "sha256" ? 32 : 20;
      } else if (UserScope(entry.scope) && IsDriverKey(entry.key)) {
        // Written without "=": git reads true.
        users_[entry.key] = entry.value.value_or("true");
      }
    }
    if (!TrustedInListing(run.stdout_text, base, place.common_dir, home_)) {
      for (std::string& key : own) {
        if (seen_keys_.insert(key).second) keys_.push_back(std::move(key));
      }
    }
    if (place.top.empty()) return true;
    return Submodules(place, depth, hash_bytes);
  }

  ReadGuard Guard() const {
    ReadGuard guard = BuildGuard(keys_, users_);
    guard.refused = refused_;
    const bool off = guard.no_ext_diff || guard.no_textconv;
    if (ignore_all_) {
      // Not entered at all: neither its work tree nor its commits are looked
      // at. The option as well as the setting: a repository's own
      // submodule.<name>.ignore (its .gitmodules) outranks the setting.
      guard.settings.push_back({"diff.ignoreSubmodules", "all"});
      guard.ignore_submodules = "all";
    } else if (ignore_dirty_) {
      guard.settings.push_back({"diff.ignoreSubmodules", "dirty"});
      guard.ignore_submodules = "dirty";
    }
    if (off || ignore_all_ || ignore_dirty_) guard.settings.push_back(ShortSubmoduleDiff());
    return guard;
  }

  // Whether the answer may be kept and reused.
  bool keepable() const { return !includes_ && !not_kept_ && refused_.empty(); }
  std::vector<FileKey> TakeStamps() { return std::move(stamps_); }

 private:
  // Each file once, however many settings it holds: a listing may hold
  // tens of thousands, for each of a thousand submodules, and every stamp
  // is looked at again at each read that reuses the answer.
  void StampOnce(const std::string& path) {
    if (stamped_.insert(path).second) stamps_.push_back(Stamp(path));
  }

  bool Refuse(const Status& status) {
    if (status.ok()) return true;
    refused_ = status.message();
    return false;
  }

  // The file a user's include names may be made later (dotfiles that
  // include a machine's own file, which may hold trust), and no listing
  // names it until then: it and its folder are stamped where it is looked
  // for. Only what makes the answer be asked again: a place missed here
  // keeps a user's trust or value unseen, never a repository's driver on.
  void StampUserInclude(const OriginEntry& entry) {
    const std::string value = entry.value.value_or("");
    if (value.empty()) return;
    std::string target;
    if (value.starts_with("~/")) {
      if (home_.empty()) return;
      target = JoinPath(home_, value.substr(2));
    } else {
      target = JoinPath(ParentFolder(OriginFile(entry.origin)), value);
    }
    StampOnce(target);
    StampOnce(ParentFolder(target));
  }

  // The submodules of the index of `place` (whose object ids are
  // `hash_bytes` long) that git enters (their work tree holds a .git), each
  // asked about in turn.
  bool Submodules(const RepoPlace& place, int depth, size_t hash_bytes) {
    Result<IndexFacts> facts = CachedIndexFacts(JoinPath(place.git_dir, "index"), hash_bytes);
    if (!Refuse(facts.status())) return false;
    std::vector<std::string> links = std::move(facts->links);
    // Gitlinks past those kept are entered by git unasked: their work trees
    // are left unlooked into, like those past the submodule budget.
    if (facts->unreadable || facts->more_links) ignore_dirty_ = true;
    if (!facts->shared.empty()) {
      // A split index: the shared index its link extension names lies
      // beside it; git reads that one, and so is it read here.
      const std::string shared = JoinPath(place.git_dir, "sharedindex." + facts->shared);
      StampOnce(shared);
      Result<IndexFacts> more = CachedIndexFacts(shared, hash_bytes);
      if (!Refuse(more.status())) return false;
      if (more->unreadable || more->more_links) ignore_dirty_ = true;
      std::set<std::string> have(links.begin(), links.end());
      for (std::string& link : more->links) {
        if (have.insert(link).second) links.push_back(std::move(link));
      }
    }
    if (links.empty()) return true;
    // The index was read up to one gitlink past the budget: the ones after
    // it (populated or not) were never looked at, and git would enter them.
    if (links.size() > kSubmoduleBudget) ignore_dirty_ = true;
    if (depth >= kSubmoduleDepth) {
      ignore_dirty_ = true;
      return true;
    }
    const std::string saved_top = parent_top_;
    parent_top_ = place.top;
    for (const std::string& link : links) {
      const std::string sub = JoinPath(place.top, link);
      const std::string dot_git = JoinPath(sub, ".git");
      StampOnce(dot_git);
      // git enters a submodule whose work tree holds a .git (a folder, a
      // .git file, a link to either).
      if (!Exists(dot_git)) continue;
      if (++entered_ > kSubmoduleBudget) {
        ignore_dirty_ = true;
        break;
      }
      if (!Repository(sub, depth + 1)) return false;
    }
    parent_top_ = saved_top;
    return true;
  }

  Runner& runner_;
  std::string root_, home_;
  std::chrono::milliseconds limit_;
  std::vector<std::string> keys_;
  std::set<std::string> seen_keys_;
  std::map<std::string, std::string> users_;
  std::vector<FileKey> stamps_;
  std::set<std::string> stamped_;
  std::string refused_;
  std::string parent_top_;
  size_t entered_ = 0;
  bool includes_ = false;
  bool not_kept_ = false;
  bool ignore_all_ = false;
  bool ignore_dirty_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> IndexGitlinks(std::string_view index, size_t hash_bytes) {
  MemorySource source(index);
  IndexFacts facts;
  bool extensions_ok = false;
  if (!ParseIndex(source, index.size(), hash_bytes, SIZE_MAX - 1, SIZE_MAX, &facts, &extensions_ok))
    return std::nullopt;
  return std::move(facts.links);
}

Result<IndexFacts> ReadIndexFacts(const std::string& path, size_t hash_bytes) {
  IndexFacts facts;
  // Opened without waiting: a FIFO opens at once, and is not read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return facts;
    facts.exists = true;
    facts.unreadable = true;
    return facts;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Status::Error("Cannot read the repository: " + path + kNotRegular);
  }
  facts.exists = true;
  FileSource source(fd);
  bool extensions_ok = false;
  const bool entries_ok = ParseIndex(source, static_cast<uint64_t>(st.st_size), hash_bytes,
                                     kSubmoduleBudget, kGitlinkBytes, &facts, &extensions_ok);
  close(fd);
  facts.unreadable = !entries_ok || !extensions_ok;
  return facts;
}

Status CheckNotSpecial(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Status::OK();
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Status::OK();
  return Status::Error("Cannot read the repository: " + path + kNotRegular);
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

Args DriverListingArgs() {
  // The whole listing: it names every file git read, each of which the
  // answer is kept against.
  return {"config", "-z", "--show-scope", "--show-origin", "--list"};
}

ReadGuard GuardFromListing(std::vector<std::string> keys, std::string_view listing) {
  std::map<std::string, std::string> users;
  std::set<std::string> have(keys.begin(), keys.end());
  for (OriginEntry& entry : ParseScopedOriginListing(listing)) {
    if (!IsDriverKey(entry.key)) continue;
    if (OwnScope(entry.scope)) {
      if (have.insert(entry.key).second) keys.push_back(entry.key);
    } else if (UserScope(entry.scope)) {
      users[entry.key] = entry.value.value_or("true");
    }
  }
  ReadGuard guard = BuildGuard(keys, users);
  if (guard.no_ext_diff || guard.no_textconv) guard.settings.push_back(ShortSubmoduleDiff());
  return guard;
}

bool TrustedInListing(std::string_view listing, const std::string& place,
                      const std::string& common_dir, const std::string& home) {
  std::vector<std::string> trusted;
  for (OriginEntry& entry : ParseScopedOriginListing(listing)) {
    if (entry.key != "quillon.trustedrepository" ||
        !(UserScope(entry.scope) || entry.scope == "command")) {
      continue;
    }
    const std::string value = entry.value.value_or("");
    if (value.empty()) {
      trusted.clear();
    } else {
      trusted.push_back(value);
    }
  }
  if (trusted.empty() || place.empty()) return false;
  const std::string real = RealPath(place);
  const std::string real_common = RealPath(common_dir);
  if (real.empty() || real_common.empty()) return false;
  bool top = false, git_folder = false;
  for (const std::string& value : trusted) {
    if (value == "*") return true;
    std::string path = value;
    if (path.starts_with("~/")) {
      if (home.empty()) continue;
      path = JoinPath(home, path.substr(2));
    }
    if (path.empty() || path.front() != '/') continue;
    const std::string named = RealPath(path);
    if (named.empty()) continue;
    top = top || named == real;
    // The named folder's own git folder (a submodule's or a linked
    // worktree's lies within it), or a git folder named itself: a git
    // folder unpacked anywhere else inside the trusted folder (a fixture)
    // naming it as its work tree is another repository.
    const std::string own = RealPath(JoinPath(named, ".git"));
    git_folder = git_folder || named == real_common || (!own.empty() && IsWithin(own, real_common));
  }
  return top && git_folder;
}

ReadGuard GuardRead(Runner& runner, const std::string& folder, const std::string& root,
                    const std::string& home, std::chrono::milliseconds listing_limit) {
  std::string refused;
  if (PlainRepository(folder, &refused)) return ReadGuard();
  if (!refused.empty()) {
    ReadGuard guard;
    guard.refused = std::move(refused);
    return guard;
  }
  const std::string key = folder + '\0' + root + '\0' + home;
  if (std::optional<ReadGuard> known = Known().Find(key)) return std::move(*known);
  // A file changed once the listing began may have been read by git before
  // its change. The kernel may stamp a change with its coarse clock, which
  // lags the one read here by up to a tick of it: the margin is two.
  struct timespec began {};
  struct timespec tick {};
  clock_gettime(CLOCK_REALTIME, &began);
  long long margin_ns = kFileClockMarginNs;
  if (clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0)
    margin_ns = std::max(margin_ns, 2 * (tick.tv_sec * 1000000000LL + tick.tv_nsec));
  const long long began_ns = began.tv_sec * 1000000000LL + began.tv_nsec - margin_ns;
  Asker asker(runner, root, home, listing_limit);
  asker.Repository(folder, 0);
  ReadGuard guard = asker.Guard();
  // An include may name a file that is not there yet (and so is named by
  // no listing): such a repository is asked at every read.
  if (asker.keepable()) {
    std::vector<FileKey> stamps = asker.TakeStamps();
    if (!home.empty()) {
      stamps.push_back(Stamp(home));
      stamps.push_back(Stamp(JoinPath(home, ".config/git")));
    }
    // Kept against the files as git read them only: one changed since the
    // listing began (its change time cannot be set back) is asked again.
    const bool settled = std::none_of(stamps.begin(), stamps.end(), [&](const FileKey& stamp) {
      return stamp.exists && stamp.ctime_ns >= began_ns;
    });
    if (settled) Known().Keep(key, Answer{std::move(stamps), guard});
  }
  return guard;
}

}  // namespace quillon::git
