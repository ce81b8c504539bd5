#include "core/base/path_contain.h"

#include "core/base/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace quillon {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::string CurrentFolder() {
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Drops the last component of an absolute canonical path.
void PopComponent(std::string* path) {
  const size_t slash = path->rfind('/');
  path->resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

void PushComponent(std::string* path, std::string_view name) {
  if (path->empty() || path->back() != '/') path->push_back('/');
  path->append(name);
}

// An O_PATH descriptor of a folder, closed with it.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) : fd_(fd) {}
  FolderFd(FolderFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderFd& operator=(FolderFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FolderFd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

FolderFd OpenFolder(const std::string& path, int* error) {
  FolderFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  *error = fd.valid() ? 0 : errno;
  return fd;
}

FolderFd OpenFolderAt(int dir, const char* name, int* error) {
  FolderFd fd(openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  *error = fd.valid() ? 0 : errno;
  return fd;
}

// True when a folder that could not be opened has nothing below it that the
// system would follow: it is missing, no folder, or not to be searched.
// Any other reason (no descriptor left, no memory) says nothing of what is
// below, and the resolution fails closed rather than read the rest as
// written past links it could not see.
bool NothingBelow(int error) { return error == ENOENT || error == ENOTDIR || error == EACCES; }

std::optional<std::string> ReadLinkAt(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Resolves `text` against the canonical absolute `*path`, one component at
// a time, without recursion and in time linear in the text: each component
// is looked up in the folder reached so far through a descriptor of it
// (never by the whole path again), and a link's target is read before what
// is left, from a stack of texts rather than a copy of the rest. Below a
// component that is not a folder (missing, a file, unreadable) nothing can
// be a link, so the rest is taken as written, ".." included, until ".."
// climbs back to where the lookups stopped. Returns false when more than
// kMaxLinks links would be followed (a loop, or a chain planted in a cloned
// repository); *path then holds the link reached and the rest as written.
// False too when a folder cannot be opened for a reason that says nothing
// of what lies below it (no descriptor left): never read past unseen links.
bool JoinReal(std::string* path, std::string_view text) {
  struct Pending {
    std::string owned;  // a link's target
    std::string_view text;
    size_t pos = 0;
  };
  std::vector<Pending> pending;
  // Never more than the text and one target per link followed: the views
  // into the targets stay where they are.
  pending.reserve(kMaxLinks + 2);
  pending.push_back({std::string(), text, 0});
  int links = 0;
  if (!text.empty() && text.front() == '/') *path = "/";
  int error = 0;
  FolderFd here = OpenFolder(*path, &error);
  // While `*path` is longer than `stopped_at`, it names something below a
  // component that is no folder; `kept` is the folder where that began.
  size_t stopped_at = std::string::npos;
  FolderFd kept;
  const auto stop_here = [&] {
    if (stopped_at != std::string::npos) return;
    stopped_at = path->size();
    kept = std::move(here);
  };
  if (!here.valid()) {
    if (!NothingBelow(error)) return false;
    stop_here();
  }
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.pos >= top.text.size()) {
      pending.pop_back();
      continue;
    }
    const size_t slash = top.text.find('/', top.pos);
    const size_t end = slash == std::string_view::npos ? top.text.size() : slash;
    const std::string_view name = top.text.substr(top.pos, end - top.pos);
    top.pos = slash == std::string_view::npos ? top.text.size() : slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      PopComponent(path);
      if (stopped_at != std::string::npos) {
        if (path->size() > stopped_at) continue;
        // Back where the lookups stopped: that folder again (or, when the
        // start itself could not be opened, whatever the text names now).
        if (kept.valid()) {
          here = std::move(kept);
          kept = FolderFd();
        } else {
          here = OpenFolder(*path, &error);
          if (!here.valid() && !NothingBelow(error)) return false;
        }
        stopped_at = std::string::npos;
        if (!here.valid()) stop_here();
        continue;
      }
      FolderFd up = OpenFolderAt(here.get(), "..", &error);
      // Searching a folder needs its own search permission; its parent by
      // name needs only that of the folders above.
      here = up.valid() ? std::move(up) : OpenFolder(*path, &error);
      if (!here.valid()) {
        if (!NothingBelow(error)) return false;
        stop_here();
      }
      continue;
    }
    if (stopped_at != std::string::npos) {
      PushComponent(path, name);
      continue;
    }
    const std::string entry(name);
    struct stat st;
    if (fstatat(here.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      stop_here();
      PushComponent(path, name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      FolderFd next = OpenFolderAt(here.get(), entry.c_str(), &error);
      // A folder a moment ago: only one it may not search has nothing to
      // follow below; one replaced meanwhile (by a link) fails closed.
      if (!next.valid() && error != EACCES) return false;
      if (!next.valid()) stop_here();
      PushComponent(path, name);
      if (next.valid()) here = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      stop_here();
      PushComponent(path, name);
      continue;
    }
    std::optional<std::string> target = ReadLinkAt(here.get(), entry);
    if (!target) {
      stop_here();
      PushComponent(path, name);
      continue;
    }
    if (++links > kMaxLinks) {
      PushComponent(path, name);
      // The rest as written, innermost text first.
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (it->pos < it->text.size()) PushComponent(path, it->text.substr(it->pos));
      }
      return false;
    }
    if (!target->empty() && target->front() == '/') {
      *path = "/";
      here = OpenFolder(*path, &error);
      if (!here.valid()) {
        if (!NothingBelow(error)) return false;
        stop_here();
      }
    }
    Pending link;
    link.owned = std::move(*target);
    pending.push_back(std::move(link));
    pending.back().text = pending.back().owned;
  }
  return true;
}

}  // namespace

std::string RealPath(std::string_view path) {
  std::string result = CurrentFolder();
  // Past the budget the text reached would be a link plus the rest: it
  // reads like a place inside the folder the chain starts in, while the
  // system resolves the rest of the chain, wherever it leads.
  if (!JoinReal(&result, path)) return std::string();
  return result;
}

std::optional<std::string> ResolvePath(std::string_view path) {
  std::string result = CurrentFolder();
  if (!JoinReal(&result, path)) return std::nullopt;
  return result;
}

std::string JoinPath(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/' && !rel.empty()) out.push_back('/');
  out.append(rel);
  return out;
}

std::string ParentFolder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

bool IsRootFolder(std::string_view path) { return !path.empty() && RealPath(path) == "/"; }

bool IsWithin(std::string_view root, std::string_view path) {
  // Empty text is RealPath's answer for a path it could not resolve.
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

bool ConfinedJoin(std::string_view base, std::string_view rel, std::string* out) {
  // The system ends a path at its first NUL, so text holding one names
  // something else than it reads ("..\0x" is "..").
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::optional<std::string> root = ResolvePath(base);
  std::optional<std::string> target = ResolvePath(JoinPath(base, rel));
  if (!root || !target || !IsWithin(*root, *target)) return false;
  *out = std::move(*target);
  return true;
}

bool ConfinedJoinBelow(std::string_view root, std::string_view rel, std::string* out) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string target(root);
  if (!JoinReal(&target, rel) || !IsWithin(root, target)) return false;
  *out = std::move(target);
  return true;
}

bool NeedsTooManyLinks(std::string_view base, std::string_view rel) {
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return false;
  }
  return !ResolvePath(base) || !ResolvePath(JoinPath(base, rel));
}

}  // namespace quillon
