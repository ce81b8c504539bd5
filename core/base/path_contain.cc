#include "core/base/path_contain.h"

#include "core/base/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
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

// Resolves `rest` against the canonical absolute `*path`, one component at
// a time, without recursion: a link's target is put in front of what is
// left. Returns false when more than kMaxLinks links would be followed (a
// loop, or a chain planted in a cloned repository); *path then holds the
// link reached and the rest as written.
bool JoinReal(std::string* path, std::string_view text) {
  std::string rest(text);
  size_t pos = 0;
  int links = 0;
  if (!rest.empty() && rest.front() == '/') *path = "/";
  while (pos < rest.size()) {
    const size_t slash = rest.find('/', pos);
    const size_t end = slash == std::string::npos ? rest.size() : slash;
    const std::string name = rest.substr(pos, end - pos);
    pos = slash == std::string::npos ? rest.size() : slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      PopComponent(path);
      continue;
    }
    std::string next = *path;
    PushComponent(&next, name);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *path = std::move(next);
      continue;
    }
    const std::optional<std::string> target = ReadLink(next);
    if (!target) {
      *path = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) {
      *path = std::move(next);
      if (pos < rest.size()) PushComponent(path, std::string_view(rest).substr(pos));
      return false;
    }
    if (!target->empty() && target->front() == '/') *path = "/";
    rest = *target + "/" + rest.substr(pos);
    pos = 0;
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

bool NeedsTooManyLinks(std::string_view base, std::string_view rel) {
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return false;
  }
  return !ResolvePath(base) || !ResolvePath(JoinPath(base, rel));
}

}  // namespace quillon
