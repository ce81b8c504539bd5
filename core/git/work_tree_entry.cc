#include "core/git/work_tree_entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/path_contain.h"

namespace quillon::git {
namespace {

bool IsGitFolderName(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  for (size_t i = 1; i < 4; ++i) {
    const char c = static_cast<char>(name[i] | 0x20);  // ASCII lower case
    if (c != "git"[i - 1]) return false;
  }
  return true;
}

bool HasGitFolderComponent(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (IsGitFolderName(path.substr(0, slash))) return true;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return false;
}

}  // namespace

EntryPlace LocateEntry(std::string_view folder, std::string_view rel, std::string* path) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return EntryPlace::kOutside;
  // The name is joined as text below: a NUL would cut the path short.
  if (rel.find('\0') != std::string_view::npos || folder.find('\0') != std::string_view::npos) {
    return EntryPlace::kOutside;
  }
  const std::string root = RealPath(folder);
  if (root.empty()) return EntryPlace::kOutside;  // the folder itself cannot be resolved
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::string target;
  if (name.empty() || name == "." || name == "..") {
    if (!ConfinedJoin(root, rel, &target)) return EntryPlace::kOutside;
  } else {
    std::string_view parent = slash == std::string_view::npos ? "." : rel.substr(0, slash);
    if (parent.empty()) parent = "/";  // "/name": an absolute path
    std::string parent_real;
    if (!ConfinedJoin(root, parent, &parent_real)) return EntryPlace::kOutside;
    target = JoinPath(parent_real, name);
  }
  if (target == root || !IsWithin(root, target)) return EntryPlace::kOutside;
  if (HasGitFolderComponent(target)) return EntryPlace::kGitFolder;
  *path = std::move(target);
  return EntryPlace::kInside;
}

RemoveResult RemoveEntry(const std::string& path, std::string* error) {
  if (path.find('\0') != std::string::npos) {
    *error = "path contains a NUL byte";
    return RemoveResult::kFailed;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RemoveResult::kMissing;
    *error = std::strerror(errno);
    return RemoveResult::kFailed;
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) {
    *error = ec.message() + ": '" + path + "'";
    return RemoveResult::kFailed;
  }
  return RemoveResult::kRemoved;
}

}  // namespace quillon::git
