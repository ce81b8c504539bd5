#include "core/console/workspace_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include <vector>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::console {
namespace {

// Why a folder cannot be made, in plain words (never the system's error
// text with its number): the reply of the configuration update shows it.
Status FolderError(int err, const std::string& path) {
  const char* reason = "Cannot create the folder";
  switch (err) {
    case EEXIST:
    case ENOTDIR:
      reason = "Not a folder";
      break;
    case EACCES:
    case EPERM:
      reason = "Permission denied";
      break;
    case EROFS:
      reason = "Read-only file system";
      break;
    case ENOSPC:
    case EDQUOT:
      reason = "No space left on the device";
      break;
    case ENAMETOOLONG:
      reason = "Name too long";
      break;
    case ELOOP:
      reason = "Too many links";
      break;
    default:
      break;
  }
  return Status::IoError(std::string(reason) + ": " + path, err);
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
  // Longer than the system takes in one call (PATH_MAX less its NUL): no
  // folder has such a name, and every route would fail on it.
  if (path.size() > 4095)
    return Status::InvalidArgument("workspace is too long (at most 4095 bytes)");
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
  if (IsRootFolder(path)) return Status::InvalidArgument(kRootRefused);
  return Status::OK();
}

Status MakeFolders(const std::string& path) {
  if (IsFolder(path)) return Status::OK();
  // Every prefix ending before a '/', then the whole path.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && !IsFolder(prefix)) {
      if (mkdir(prefix.c_str(), 0777) != 0) {
        const int err = errno;  // before IsFolder's stat sets its own
        if (!(err == EEXIST && IsFolder(prefix))) {
          return FolderError(err, prefix == path ? path : prefix);
        }
      }
    }
    if (pos == std::string::npos) break;
  }
  return IsFolder(path) ? Status::OK() : FolderError(ENOTDIR, path);
}

}  // namespace quillon::console
