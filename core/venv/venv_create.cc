// POST /api/venv/create: prepares the effective base's dependency
// environment by its project type and stores it as the active one.
//
// Safety contract: tools run as argument vectors in folders inside the
// workspace; the Python target is canonical and inside the workspace, and
// is a folder that does not exist yet, an empty one or an environment
// already (never a folder of the user's files, such as the workspace
// root, the open project's folder); a
// CMake build folder that leads out of the workspace is refused; any tool
// failure (exit status, spawn failure, time-out) is a plain failure with
// the end of its error output, and stores nothing.
// - A Python creation that fails removes what it made: the folders it
//   created (each only while it is still the folder it made, links never
//   followed) and what `python -m venv` put into a folder that was empty.
//   What `python -m venv` makes is taken back by its names only, so what
//   another writer put into the folder meanwhile stays. A half-made
//   environment found (its marker without its interpreter) is completed,
//   never removed, and only when this server started making that very
//   folder (its creation mark, kept outside the workspace) or made it (its
//   lasting record, beside the marks): a half-made folder a cloned
//   repository brings is refused with nothing run, as running the tool
//   over it would run the repository's `.pth` files. So is an environment
//   whose interpreter link leads nowhere, unless this server made it: then
//   the dangling python* links in its bin/ are removed (links only) and
//   the tool runs over it, its packages kept.
// - One Python creation per folder at a time: a second request for the
//   same folder (or one inside it, or around it) waits for the first and
//   then finds its result.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/venv/venv_flows.h"
#include "core/venv/venv_paths.h"
#include "core/venv/venv_scan.h"

namespace quillon::venv {
namespace {

using Kind = proc::ProcessOutcome::Kind;

// A tool's time-out is a failure like any other, not a time-out of the
// request: the request itself was answered in time.
Status Fail(const std::string& error) { return Status::Error(error); }
Status Refuse(const std::string& error) { return Status::InvalidArgument(error); }

std::string ErrnoText(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + strerror(error) + ": '" + path + "'";
}

// A step's output is only ever shown as the end of an error message: the
// last kStepOutput of each stream is kept.
proc::ProcessOutcome Run(Seams& seams, const HostView& host, std::vector<std::string> argv,
                         const std::string& cwd, milliseconds timeout) {
  proc::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  spec.env = host.environment;
  spec.timeout = timeout;
  spec.out_budget = proc::kStepOutput;
  spec.err_budget = proc::kStepOutput;
  return seams.runner.Run(spec);
}

// The names in `folder` ("." and ".." left out); *listed false when it
// cannot be listed.
std::vector<std::string> EntryNames(const std::string& folder, bool* listed) {
  std::vector<std::string> names;
  *listed = false;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  *listed = true;
  return names;
}

// An environment whose creation was cut short (the server stopped in the
// middle): its marker, no interpreter, and nothing but what `python -m venv`
// makes. Running it again completes it; anything else in the folder makes
// it a folder of the user's.
// What `python -m venv` makes at the top of an environment.
// Every supported interpreter's venv (3.6 to 3.13) is covered: 3.13 adds
// ".gitignore", pip's installs may add "share".
constexpr std::string_view kVenvMade[] = {"pyvenv.cfg", "bin", "lib",     "lib64", "include",
                                          "Scripts",    "Lib", "Include", "share", ".gitignore"};

bool MadeByVenv(std::string_view name) {
  return std::find(std::begin(kVenvMade), std::end(kVenvMade), name) != std::end(kVenvMade);
}

bool HalfMadeEnvironment(const std::string& folder, const std::vector<std::string>& names) {
  if (!IsRegularFile(JoinPath(folder, "pyvenv.cfg")) || HasInterpreter(folder)) return false;
  return std::all_of(names.begin(), names.end(),
                     [](const std::string& name) { return MadeByVenv(name); });
}

// The mark of a Python creation this server started: written once the
// target folder is there and before `python -m venv` runs, removed once
// the environment is whole or the folder is taken back. It lives in the
// server's own folder (never in the project, which a cloned repository
// fills), is named after the target and holds the folder's identity
// (device, inode and, where the file system keeps one, birth time): a
// half-made environment is completed only when this server began that
// very folder. A creation lost with the server (SIGKILL) is completed by
// the retry; a folder a repository brought, or one put in the place of
// ours since, is not.
class CreationMark {
 public:
  // `kind` is the file's suffix: ".mark" for a creation under way, ".made"
  // for the lasting record of an environment this server made.
  CreationMark(const std::string& marks, const std::string& target, const char* kind = ".mark")
      : marks_(marks), target_(target) {
    if (marks_.empty()) return;
    path_ = JoinPath(marks_, FileName(target, kind));
  }

  // FNV-1a of the path: a name the same on every start; the mark holds
  // the whole path, so two paths of one name never match each other.
  static std::string FileName(const std::string& target, const char* kind) {
    uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : target) hash = (hash ^ c) * 1099511628211ULL;
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 "%s", hash, kind);
    return name;
  }

  // True when the mark names the target folder as it is now.
  bool Matches() const {
    if (path_.empty()) return false;
    const std::optional<std::string> now = Text();
    const Result<std::string> kept = ReadFileUpTo(path_, 3 * PATH_MAX);
    return now && kept.ok() && *kept == *now;
  }

  Status Write() const {
    if (path_.empty()) return Status::OK();  // no folder of the server's: nothing to complete later
    const std::optional<std::string> now = Text();
    if (!now) return Status::Error("cannot read " + target_);
    for (const std::string& folder : {DirName(marks_), marks_}) {
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::Error(ErrnoText(errno, folder));
    }
    return ReplaceFileAtomically(path_, *now, 0600);
  }

  void Remove() const {
    if (!path_.empty()) unlink(path_.c_str());
  }

 private:
  // The target folder's identity and path, as the mark holds them.
  std::optional<std::string> Text() const {
    std::string identity;
#if defined(STATX_BTIME)
    struct statx sx {};
    if (statx(AT_FDCWD, target_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &sx) != 0 ||
        !S_ISDIR(sx.stx_mode)) {
      return std::nullopt;
    }
    identity = std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) + " " +
               std::to_string(sx.stx_ino) + " ";
    identity += (sx.stx_mask & STATX_BTIME) != 0 ? std::to_string(sx.stx_btime.tv_sec) + "." +
                                                       std::to_string(sx.stx_btime.tv_nsec)
                                                 : std::string("-");
#else
    struct stat st;
    if (lstat(target_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    identity = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " -";
#endif
    return identity + "\n" + target_ + "\n";
  }

  std::string marks_;
  std::string target_;
  std::string path_;
};

// Why `target` (canonical) cannot take a new environment, or nullopt when
// it can: a name the system cannot hold, or a place where the environment's
// bin/, lib/, include/ and pyvenv.cfg would land among files that are not
// its own (`{"path": "."}` names the workspace root itself). A folder that
// does not exist yet, or an empty one, is the environment's own; a half-made
// environment only when `mark` shows this server began it.
std::optional<std::string> NoRoomForEnvironment(const std::string& target, const CreationMark& mark,
                                                const CreationMark& made_here) {
  const std::string too_long = "虚拟环境路径过长";
  if (target.size() >= PATH_MAX) return too_long;
  size_t start = 0;
  while (start < target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    if (end - start > NAME_MAX) return too_long;
    start = end + 1;
  }
  const std::string occupied = "虚拟环境只能创建在不存在、空的或已是虚拟环境的文件夹中";
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ENAMETOOLONG) return too_long;
    return std::string("虚拟环境路径无效");  // a file where a folder must be, or unreadable
  }
  if (!S_ISDIR(st.st_mode)) return occupied;
  bool listed = false;
  const std::vector<std::string> names = EntryNames(target, &listed);
  if (!listed) return occupied;  // what it holds cannot be seen
  if (names.empty()) return std::nullopt;
  // An environment this server made, without its interpreter (a repair
  // that failed after taking its dangling links away, or an interpreter
  // removed by hand): made again over it, whatever its installs put at
  // its top (etc/, share/, man/ of notebook packages among them).
  if (made_here.Matches() && IsRegularFile(JoinPath(target, "pyvenv.cfg")) &&
      !HasInterpreter(target)) {
    return std::nullopt;
  }
  if (HalfMadeEnvironment(target, names)) {
    // This server's creation, cut short, or an environment it made that
    // lost its interpreter: completed.
    if (mark.Matches() || made_here.Matches()) return std::nullopt;
    return target + " holds an environment that was not made here; remove it first";
  }
  return occupied;
}

// The first of the names `python -m venv` writes at the top of `folder`
// that is a link (lib64 -> lib excepted: venv makes that one itself), or
// nullopt: the tool would write through such a link, out of the folder.
std::optional<std::string> LinkedAway(const std::string& folder) {
  for (const std::string_view made : kVenvMade) {
    const std::string path = JoinPath(folder, made);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char buf[16];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (made == "lib64" && std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0) == "lib") {
      continue;
    }
    return DecodeUtf8Lossy(std::string(made));
  }
  return std::nullopt;
}

// The interpreter an environment's link leads to when that is gone (a
// Python upgraded or a pyenv version removed): the first path of the
// bin/python3 (else bin/python) chain of links that names nothing, or
// nullopt when the environment has its interpreter or no such link.
std::optional<std::string> MissingInterpreter(const std::string& folder) {
  if (!IsRegularFile(JoinPath(folder, "pyvenv.cfg")) || HasInterpreter(folder)) return std::nullopt;
  for (const char* name : {"bin/python3", "bin/python"}) {
    std::string at = JoinPath(folder, name);
    for (int hops = 0; hops < 40; ++hops) {
      struct stat st;
      if (lstat(at.c_str(), &st) != 0) {
        if (hops == 0) break;  // no link of this name at all
        return DecodeUtf8Lossy(at);
      }
      if (!S_ISLNK(st.st_mode)) break;
      char buf[PATH_MAX];
      const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
      if (n <= 0) break;
      at = NormalizeLexically(JoinPath(DirName(at), std::string_view(buf, static_cast<size_t>(n))));
    }
  }
  return std::nullopt;
}

// "X.Y" of the Python an environment's pyvenv.cfg says made it, or "".
std::string ConfigPythonVersion(const std::string& folder) {
  const Result<std::string> text = ReadFileUpTo(JoinPath(folder, "pyvenv.cfg"), size_t{64} << 10);
  if (!text.ok()) return "";
  for (std::string_view line : text::SplitLines(*text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::AsciiLower(text::StripPythonSpace(line.substr(0, eq)));
    if (key != "version" && key != "version_info") continue;
    const std::string_view value = text::StripPythonSpace(line.substr(eq + 1));
    const size_t first = value.find('.');
    if (first == std::string_view::npos) continue;
    return DecodeUtf8Lossy(std::string(value.substr(0, value.find('.', first + 1))));
  }
  return "";
}

// Removes the links in an environment's bin/ that are named python* and
// lead nowhere: `python -m venv` keeps a link it finds, so it would not
// replace them with the new interpreter. Only links are removed, never a
// file, and never a link that still leads somewhere.
void RemoveBrokenInterpreterLinks(const std::string& folder) {
  const std::string bin = JoinPath(folder, "bin");
  const int fd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  bool listed = false;
  for (const std::string& name : EntryNames(bin, &listed)) {
    if (name.rfind("python", 0) != 0) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (fstatat(fd, name.c_str(), &st, 0) == 0) continue;  // still leads somewhere
    unlinkat(fd, name.c_str(), 0);
  }
  close(fd);
}

// One Python creation per folder at a time, keyed by the canonical target:
// four taps on "create" run `python -m venv` once, and the others then find
// the environment it made. Folders inside one another take turns too: a
// failed creation empties and removes the folder it made, which must not
// take an environment made inside it meanwhile. A holder's wait is bounded
// by its own steps' time limits.
class TargetGate {
 public:
  explicit TargetGate(std::string key) : key_(std::move(key)) {
    std::unique_lock<std::mutex> lock(State().mutex);
    State().freed.wait(lock, [&] {
      return std::none_of(State().busy.begin(), State().busy.end(), [&](const std::string& held) {
        return IsWithin(held, key_) || IsWithin(key_, held);
      });
    });
    State().busy.insert(key_);
  }
  ~TargetGate() {
    {
      const std::lock_guard<std::mutex> lock(State().mutex);
      State().busy.erase(key_);
    }
    State().freed.notify_all();
  }
  TargetGate(const TargetGate&) = delete;
  TargetGate& operator=(const TargetGate&) = delete;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string> busy;
  };
  // Never destroyed: a request thread may still hold a gate at exit.
  static Shared& State() {
    static Shared* const shared = new Shared();
    return *shared;
  }
  const std::string key_;
};

// One Python creation per folder across the servers of one HOME too: the
// gate above cannot see another server's creation, whose mark would pass
// for one cut short and be run over while its tool still runs. An
// exclusive lock (FileLock) on a file beside the marks, held for the request; the
// kernel lets go of it with the process, however that ends. The wait is
// bounded by the other creation's own time limits. Without the server's
// folder there is nothing to lock, and nothing to take for a cut creation.
class ServersGate {
 public:
  ServersGate(const std::string& marks, const std::string& target) {
    if (marks.empty()) return;
    for (const std::string& folder : {DirName(marks), marks}) mkdir(folder.c_str(), 0700);
    // "<hash>.lock": FileLock adds the suffix to the name it is given.
    static_cast<void>(lock_.Lock(JoinPath(marks, CreationMark::FileName(target, ""))));
  }

 private:
  FileLock lock_;
};

bool SameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` from the folder open as `fd`, with all below it (a link
// removed, never followed; a folder on another file system left).
void RemoveEntryAt(int fd, const std::string& name, dev_t device);

// Removes everything below the folder open as `fd` (links removed, never
// followed; a folder on another file system, mounted meanwhile, is left).
void EmptyFolderAt(int fd, dev_t device) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> children;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  for (const std::string& child : children) RemoveEntryAt(fd, child, device);
  closedir(dir);  // closes fd
}

void RemoveEntryAt(int fd, const std::string& name, dev_t device) {
  struct stat st;
  if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != device) return;
    const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) EmptyFolderAt(sub, device);
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  } else {
    unlinkat(fd, name.c_str(), 0);
  }
}

// Removes from the folder open as `fd` what `python -m venv` makes at its
// top (each name, with all below it; links removed, never followed), and
// nothing else.
void RemoveVenvMadeAt(int fd, dev_t device) {
  for (const std::string_view made : kVenvMade) RemoveEntryAt(fd, std::string(made), device);
}

// What a Python creation made, so that its failure takes it back: the
// folders it created on the way to the target (the target included when it
// did not exist) and, when the target was an empty folder already, what
// `python -m venv` put into it. Each is identified by device and inode when made or found,
// so a folder replaced meanwhile (by a link or another folder) is left.
class MadeByCreation {
 public:
  // Makes the target's missing folders, outermost first, and notes them.
  // A failure takes back the folders it made and names the one it could
  // not make.
  Status Prepare(const std::string& target) {
    std::vector<std::string> missing;
    std::string at = target;
    struct stat st;
    while (!at.empty() && at != "/" && lstat(at.c_str(), &st) != 0 && errno == ENOENT) {
      missing.push_back(at);
      at = DirName(at);
    }
    if (missing.empty()) {
      // The target is there: an empty folder (its content will be ours) or
      // a half-made environment (not ours to empty).
      if (lstat(target.c_str(), &st) != 0) return Fail(ErrnoText(errno, target));
      bool listed = false;
      if (EntryNames(target, &listed).empty() && listed) {
        empty_target_ = st;
        has_empty_target_ = true;
      }
      target_ = target;
      return Status::OK();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (mkdir(it->c_str(), 0777) != 0) {
        const int error = errno;
        // A folder on the way made meanwhile by another creation (a sibling
        // environment in the same new folder) is used as found, and not
        // ours to take back; the target itself must be made here.
        if (error == EEXIST && *it != target && lstat(it->c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
          continue;
        }
        Undo();
        return Fail(ErrnoText(error, *it));
      }
      if (lstat(it->c_str(), &st) != 0) {
        const int error = errno;
        Undo();
        return Fail(ErrnoText(error, *it));
      }
      made_.push_back({*it, st});
    }
    empty_target_ = made_.back().second;
    has_empty_target_ = true;
    target_ = target;
    return Status::OK();
  }

  // Takes back what Prepare made and what `python -m venv` put into the
  // target since: the names it makes, nothing another writer put there.
  void Undo() {
    if (has_empty_target_) {
      const int fd = open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && SameFolder(st, empty_target_)) {
        RemoveVenvMadeAt(fd, st.st_dev);
      }
      if (fd >= 0) close(fd);
      has_empty_target_ = false;
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      struct stat st;
      if (lstat(it->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && SameFolder(st, it->second)) {
        rmdir(it->first.c_str());  // fails, and keeps it, if something else is in it now
      }
    }
    made_.clear();
  }

 private:
  std::string target_;
  std::vector<std::pair<std::string, struct stat>> made_;
  struct stat empty_target_ {};
  bool has_empty_target_ = false;
};

std::string Stripped(const std::string& raw) {
  return std::string(text::StripPythonSpace(DecodeOutput(raw)));
}

// The stored pair, or the failure text of the store.
std::optional<std::string> Store(Seams& seams, const std::string& venv_path,
                                 const std::string& type) {
  const Status s = seams.config.StoreEnvironment(venv_path, type);
  if (s.ok()) return std::nullopt;
  return s.message();
}

Json Stored(const std::string& venv_path, const std::string& type) {
  return Json{{"ok", true}, {"venv_path", venv_path}, {"project_type", type}};
}

Result<Json> CreateNode(const HostView& host, const std::string& base, Seams& seams) {
  if (!IsRegularFile(JoinPath(base, "package.json"))) {
    return Refuse("package.json 不存在，无法初始化 Node.js 环境");
  }
  std::vector<std::string> argv = {"npm", "install"};
  if (IsRegularFile(JoinPath(base, "yarn.lock"))) {
    argv = {"yarn", "install"};
  } else if (IsRegularFile(JoinPath(base, "pnpm-lock.yaml"))) {
    argv = {"pnpm", "install"};
  }
  const proc::ProcessOutcome o = Run(seams, host, argv, base, seams.timeouts.node_install);
  if (o.kind == Kind::kTimedOut) return Fail("npm install 超时（300秒）");
  if (o.kind == Kind::kSpawnFailed) return Fail("npm install 异常: " + o.error);
  if (o.code != 0) return Fail(argv[0] + " install failed: " + ErrorTail(o));
  const std::string modules = JoinPath(base, "node_modules");
  if (!IsDirectory(modules)) {
    return Fail("npm install 执行完成但 node_modules 未创建: " + Stripped(o.err));
  }
  if (auto err = Store(seams, modules, "node")) return Fail("npm install 异常: " + *err);
  return Stored(modules, "node");
}

Result<Json> CreateGo(const HostView& host, const std::string& base, Seams& seams) {
  if (!IsRegularFile(JoinPath(base, "go.mod"))) {
    const proc::ProcessOutcome o =
        Run(seams, host, {"go", "mod", "init"}, base, seams.timeouts.go_init);
    if (o.kind == Kind::kTimedOut) {
      return Fail("go mod init error: Command 'go mod init' timed out after 60 seconds");
    }
    if (o.kind == Kind::kSpawnFailed) return Fail("go mod init error: " + o.error);
    if (o.code != 0) return Fail("go mod init failed: " + DecodeOutput(o.err));
  }
  const proc::ProcessOutcome o =
      Run(seams, host, {"go", "mod", "download"}, base, seams.timeouts.go_download);
  if (o.kind == Kind::kTimedOut) return Fail("go mod download timeout (300s)");
  if (o.kind == Kind::kSpawnFailed) return Fail("go mod download error: " + o.error);
  if (o.code != 0) return Fail("go mod download failed: " + ErrorTail(o));
  if (auto err = Store(seams, base, "go")) return Fail("go mod download error: " + *err);
  return Stored(base, "go");
}

Result<Json> CreateRust(const HostView& host, const std::string& base, Seams& seams) {
  const proc::ProcessOutcome o =
      Run(seams, host, {"cargo", "build"}, base, seams.timeouts.cargo_build);
  if (o.kind == Kind::kTimedOut) return Fail("cargo build timeout (600s)");
  if (o.kind == Kind::kSpawnFailed) return Fail("cargo build error: " + o.error);
  if (o.code != 0) return Fail("cargo build failed: " + ErrorTail(o));
  if (auto err = Store(seams, base, "rust")) return Fail("cargo build error: " + *err);
  return Stored(base, "rust");
}

Result<Json> CreateCpp(const HostView& host, const std::string& base, Seams& seams) {
  struct Step {
    std::vector<std::string> argv;
    std::string cwd;
  };
  std::vector<Step> steps;
  if (IsRegularFile(JoinPath(base, "CMakeLists.txt"))) {
    const std::string build = JoinPath(base, "build");
    // A "build" link in a cloned project must not send the build elsewhere.
    if (!IsWithin(RealPath(host.workspace), RealPath(build))) {
      return Fail("Build error: the build folder leads outside the workspace");
    }
    std::error_code ec;
    std::filesystem::create_directories(build, ec);
    if (ec || !IsDirectory(build)) {
      return Fail("Build error: cannot create " + build + ": " +
                  (ec ? ec.message() : std::string("not a folder")));
    }
    steps = {{{"cmake", ".."}, build}, {{"make"}, build}};
  } else if (IsRegularFile(JoinPath(base, "Makefile"))) {
    steps = {{{"make"}, base}};
  }
  // The steps share one time limit, as one build.
  const auto deadline = seams.clock.SteadyNow() + seams.timeouts.c_build;
  for (const Step& step : steps) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - seams.clock.SteadyNow());
    if (left <= milliseconds(0)) return Fail("Build timeout (300s)");
    const proc::ProcessOutcome o = Run(seams, host, step.argv, step.cwd, left);
    if (o.kind == Kind::kTimedOut) return Fail("Build timeout (300s)");
    if (o.kind == Kind::kSpawnFailed) return Fail("Build error: " + o.error);
    if (o.code != 0) return Fail(step.argv[0] + " failed: " + ErrorTail(o));
  }
  if (auto err = Store(seams, base, "c_cpp")) return Fail("Build error: " + *err);
  return Stored(base, "c_cpp");
}

Result<Json> CreatePython(const HostView& host, const std::string& base, const std::string& path,
                          Seams& seams) {
  const std::string rel = path.empty() ? ".venv" : path;
  if (rel.find('\0') != std::string::npos) return Refuse("虚拟环境路径无效");
  const std::string target = RealPath(JoinPath(base, rel));
  const std::string workspace = RealPath(host.workspace);
  if (!IsWithin(workspace, target)) {
    return Refuse("虚拟环境只能创建在工作区内");
  }
  // The workspace root and the open project's folder hold the user's files
  // (soon if not yet): never made an environment, even while empty. One
  // that already is an environment (a project opened as one) is answered
  // as there below, as any environment is: nothing is made.
  if ((target == workspace || target == RealPath(base)) && !IsVenvDir(target)) {
    return Refuse("虚拟环境不能创建在工作区或项目的根目录");
  }
  const TargetGate gate(target);
  const ServersGate servers_gate(host.creation_marks, target);
  const CreationMark mark(host.creation_marks, target);
  // The lasting record of an environment this server made: such a one is
  // repaired, never called "not made here", when its interpreter is gone.
  const CreationMark made_here(host.creation_marks, target, ".made");
  const bool ours = mark.Matches() || made_here.Matches();
  // A creation of this server's cut short after the interpreter was linked
  // (its mark still there) is completed: venv again over it, pip included.
  const bool cut_short = IsVenvDir(target) && mark.Matches();
  if (IsVenvDir(target) && !cut_short) {
    mark.Remove();
    if (auto err = Store(seams, target, "python")) return Fail("创建虚拟环境异常: " + *err);
    return Json{{"ok", true}, {"venv_path", target}, {"already_exists", true}};
  }
  if (target == workspace || target == RealPath(base)) {
    return Refuse("虚拟环境不能创建在工作区或项目的根目录");  // no longer one meanwhile
  }
  const std::optional<std::string> missing = MissingInterpreter(target);
  if (missing && !ours) {
    return Refuse(target + " holds an environment whose interpreter " + *missing +
                  " is missing, and it was not made here: install " + *missing +
                  " again, or remove " + target + " and create it again");
  }
  if (!missing && !cut_short) {
    if (std::optional<std::string> refusal = NoRoomForEnvironment(target, mark, made_here)) {
      return Refuse(*refusal);
    }
  }
  // The tool runs over a folder that is there (completed or repaired):
  // where it writes must be the folder's own, not a link put in its place.
  if (std::optional<std::string> linked = LinkedAway(target)) {
    return Refuse(target + " holds a link " + *linked +
                  " where an environment keeps its files; remove it first");
  }
  MadeByCreation made;
  if (Status ready = made.Prepare(target); !ready.ok()) {
    return Fail("创建虚拟环境异常: " + ready.message());
  }
  // Any failure from here on takes back what this request made; the mark
  // goes with the folder (a half-made one found stays, marked, for the
  // retry to complete).
  const auto failed = [&made, &mark, &target](const std::string& error) {
    made.Undo();
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 && errno == ENOENT) mark.Remove();
    return Fail(error);
  };
  // A mark that cannot be written (the server's folder read-only, full or
  // not a folder) does not stop the creation: all it costs is the
  // completion of this folder should the server be lost mid-way, and the
  // retry then refuses the half-made folder with a message saying to
  // remove it, which is the safe side. An older mark of this very folder
  // (a lost creation being completed now) stays valid meanwhile.
  static_cast<void>(mark.Write());
  // The Python that made it: a repair by another X.Y does not take its
  // packages along (they sit in lib/pythonX.Y of the old one).
  const std::string made_by = missing ? ConfigPythonVersion(target) : std::string();
  if (missing) RemoveBrokenInterpreterLinks(target);
  const proc::ProcessOutcome o = Run(seams, host, {host.default_python, "-m", "venv", target}, base,
                                     seams.timeouts.venv_create);
  if (o.kind == Kind::kTimedOut) return failed("创建虚拟环境超时（120秒）");
  if (o.kind == Kind::kSpawnFailed) return failed("创建虚拟环境异常: " + o.error);
  if (o.code != 0) {
    std::string why = Stripped(o.err);
    // Cut by a signal, the tool may have said nothing: say what ended it.
    if (why.empty() && o.code < 0) why = "killed by signal " + std::to_string(-o.code);
    return failed("创建虚拟环境失败: " + why);
  }
  if (!IsVenvDir(target)) return failed("虚拟环境创建完成但验证失败");

  const auto exists = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  };
  std::string pip, python;
  if (host.windows) {
    pip = JoinPath(target, "Scripts/pip.exe");
    python = JoinPath(target, "Scripts/python.exe");
  } else {
    pip = JoinPath(target, "bin/pip");
    python = JoinPath(target, "bin/python3");
    if (!exists(python)) python = JoinPath(target, "bin/python");
  }
  if (!exists(pip) && exists(python)) {
    const proc::ProcessOutcome boot =
        Run(seams, host, {python, "-m", "ensurepip", "--upgrade", "--default-pip"}, "",
            seams.timeouts.pip_bootstrap);
    if (boot.kind == Kind::kTimedOut) return failed("创建虚拟环境超时（120秒）");
    if (boot.kind == Kind::kSpawnFailed) return failed("创建虚拟环境异常: " + boot.error);
  }
  // Made here, for good: a later loss of its interpreter is repaired.
  // Without the record (the server's folder unwritable) the only cost is
  // that such a loss is refused with the fix named, the safe side.
  static_cast<void>(made_here.Write());
  mark.Remove();  // whole now: no longer a creation to complete
  if (auto err = Store(seams, target, "python")) return Fail("创建虚拟环境异常: " + *err);
  Json reply{{"ok", true}, {"venv_path", target}};
  if (missing) {
    reply["repaired"] = true;
    const std::string now = ConfigPythonVersion(target);
    if (!made_by.empty() && !now.empty() && made_by != now) {
      reply["message"] = "the environment's interpreter " + *missing + " was missing; " +
                         host.default_python + " made the environment again with Python " + now +
                         ": the packages installed for Python " + made_by + " (lib/python" +
                         made_by + ") are not used by it, install them again";
    } else {
      reply["message"] = "the environment's interpreter " + *missing + " was missing; " +
                         host.default_python + " made the environment again, its packages kept";
    }
  }
  return reply;
}

}  // namespace

std::string ErrorTail(const proc::ProcessOutcome& outcome, size_t limit) {
  std::string text = DecodeOutput(outcome.err);
  if (text::StripPythonSpace(text).empty()) text = DecodeOutput(outcome.out);
  std::string_view tail = text::StripPythonSpace(text);
  if (tail.empty()) return "exit status " + std::to_string(outcome.code);
  if (tail.size() > limit) {
    tail.remove_prefix(tail.size() - limit);
    // Start on a character, not inside one.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      tail.remove_prefix(1);
    }
  }
  return std::string(tail);
}

Result<Json> CreateEnvironment(const HostView& host, const std::string& path, Seams& seams) {
  const std::string base = EffectiveBase(host.workspace, host.project);
  const std::string type = DetectProjectType(base);
  if (type == "node") return CreateNode(host, base, seams);
  if (type == "go") return CreateGo(host, base, seams);
  if (type == "rust") return CreateRust(host, base, seams);
  if (type == "c_cpp") return CreateCpp(host, base, seams);
  return CreatePython(host, base, path, seams);
}

}  // namespace quillon::venv
