#include "core/console/workspace_folder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::console {
namespace {

Status ErrnoStatus(int err, const std::string& path) {
  return Status::IoError(
      std::string("[Errno ") + std::to_string(err) + "] " + strerror(err) + ": '" + path + "'",
      err);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status CheckWorkspacePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return Status::InvalidArgument("workspace must be an absolute folder path");
  }
  return Status::OK();
}

constexpr char kRootRefused[] = "workspace must not be the root folder";

Result<std::string> NormalizeWorkspacePath(std::string_view path) {
  if (Status s = CheckWorkspacePath(path); !s.ok()) return s;
  std::vector<std::string_view> kept;
  for (std::string_view segment : text::SplitOn(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();  // "/.." is "/"
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return Status::InvalidArgument(kRootRefused);
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out;
}

Status CheckNotRootFolder(const std::string& path) {
  if (RealPath(path) == "/") return Status::InvalidArgument(kRootRefused);
  return Status::OK();
}

Status MakeFolders(const std::string& path) {
  if (IsFolder(path)) return Status::OK();
  // Every prefix ending before a '/', then the whole path.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && !IsFolder(prefix)) {
      if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(prefix))) {
        return ErrnoStatus(errno, prefix == path ? path : prefix);
      }
    }
    if (pos == std::string::npos) break;
  }
  return IsFolder(path) ? Status::OK() : ErrnoStatus(ENOTDIR, path);
}

}  // namespace quillon::console
