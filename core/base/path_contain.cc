#include "core/base/path_contain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

namespace quillon {
namespace {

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

// Resolves `rest` against the canonical absolute `path`. `seen` maps links
// being resolved (nullopt) or already resolved (their target) to detect
// loops; on a loop the remaining text is appended unresolved.
bool JoinReal(std::string* path, std::string_view rest,
              std::map<std::string, std::optional<std::string>>* seen) {
  if (!rest.empty() && rest.front() == '/') {
    *path = "/";
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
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
    auto it = seen->find(next);
    if (it != seen->end()) {
      if (it->second) {
        *path = *it->second;
        continue;
      }
      *path = next;  // a loop: keep the rest as written
      if (!rest.empty()) PushComponent(path, rest);
      return false;
    }
    (*seen)[next] = std::nullopt;
    const std::optional<std::string> target = ReadLink(next);
    if (!target) {
      *path = std::move(next);
      continue;
    }
    if (!JoinReal(path, *target, seen)) {
      if (!rest.empty()) PushComponent(path, rest);
      return false;
    }
    (*seen)[next] = *path;
  }
  return true;
}

}  // namespace

std::string RealPath(std::string_view path) {
  std::string result = CurrentFolder();
  if (!path.empty() && path.front() == '/') result = "/";
  std::map<std::string, std::optional<std::string>> seen;
  JoinReal(&result, path, &seen);
  return result;
}

std::string JoinPath(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/' && !rel.empty()) out.push_back('/');
  out.append(rel);
  return out;
}

bool IsWithin(std::string_view root, std::string_view path) {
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
  const std::string root = RealPath(base);
  std::string target = RealPath(JoinPath(base, rel));
  if (!IsWithin(root, target)) return false;
  *out = std::move(target);
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace quillon
