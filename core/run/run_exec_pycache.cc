#include "core/run/run_exec_pycache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/base/path_contain.h"

namespace quillon::run {
namespace {

constexpr int kMaxDepth = 3;
constexpr std::string_view kCacheName = "__pycache__";
constexpr std::array<std::string_view, 8> kSkipped = {
    "node_modules", ".git", ".venv", "venv", "env", "site-packages", "__pypackages__", ".tox"};

// Names of the entries of `path` that are folders (a link to a folder
// counts, as a directory listing reports it); false when it cannot be listed.
bool ListFolders(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat(JoinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names->emplace_back(name);
    }
  }
  closedir(dir);
  return true;
}

bool IsRealFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes what it can below the folder open as `fd`, then the folder itself;
// links are removed, never followed.
void RemoveTreeAt(int parent_fd, const char* name) {
  const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
    } else {
      std::vector<std::string> children;
      while (const dirent* entry = readdir(dir)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") children.emplace_back(child);
      }
      for (const std::string& child : children) {
        struct stat st;
        if (fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          RemoveTreeAt(fd, child.c_str());
        } else {
          unlinkat(fd, child.c_str(), 0);
        }
      }
      closedir(dir);  // closes fd
    }
  }
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void RemoveTree(const std::string& path) {
  if (!IsRealFolder(path)) return;  // a link named __pycache__ stays, and so does its target
  RemoveTreeAt(AT_FDCWD, path.c_str());
}

int DepthOf(const std::string& directory, const std::string& root) {
  const std::string_view below = std::string_view(root).substr(directory.size());
  return static_cast<int>(std::count(below.begin(), below.end(), '/'));
}

void Visit(const std::string& directory, const std::string& root) {
  if (DepthOf(directory, root) >= kMaxDepth) return;
  std::vector<std::string> dirs;
  if (!ListFolders(root, &dirs)) return;
  std::erase_if(dirs, [](const std::string& name) {
    return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
  });
  if (std::find(dirs.begin(), dirs.end(), kCacheName) != dirs.end()) {
    RemoveTree(JoinPath(root, kCacheName));
  }
  for (const std::string& name : dirs) {
    const std::string child = JoinPath(root, name);
    if (IsRealFolder(child)) Visit(directory, child);
  }
}

}  // namespace

void ClearPycache(const std::string& directory) { Visit(directory, directory); }

}  // namespace quillon::run
