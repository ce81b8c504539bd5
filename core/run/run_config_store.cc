#include "core/run/run_config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"

namespace quillon::run {
namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MakeFolders(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::OK() : Status::Error(folder + ": not a folder");
  }
  const std::string parent = ParentOf(folder);
  if (parent != folder) {
    Status made = MakeFolders(parent);
    if (!made.ok()) return made;
  }
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return Status::Error(ErrnoText(folder, errno));
  }
  return Status::OK();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status WriteFileAtomically(const std::string& path, const std::string& bytes) {
  // A linked file (dotfile managers keep it elsewhere) is replaced where it
  // lives, so the link stays.
  struct stat st;
  const std::string target =
      lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? RealPath(path) : path;
  const std::string folder = ParentOf(target);
  Status made = MakeFolders(folder);
  if (!made.ok()) return made;
  mode_t mode = 0644;
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file its owner made read-only stays as it is, whoever we run as.
    if ((st.st_mode & 0222) == 0) {
      return Status::PermissionDenied("[Errno 13] " + std::string(std::strerror(EACCES)) + ": '" +
                                      path + "'");
    }
    mode = st.st_mode & 07777;
  }
  return ReplaceFileAtomically(target, bytes, mode);
}

Status SetFileAside(const std::string& path, std::string* aside) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".corrupt-" + stamp;
  std::string name = base;
  for (int n = 1; Exists(name); ++n) {
    if (n > 1000) return Status::Error(path + ": no free name to keep it aside");
    name = base + "-" + std::to_string(n);
  }
  if (rename(path.c_str(), name.c_str()) != 0) return Status::Error(ErrnoText(path, errno));
  *aside = name;
  return Status::OK();
}

}  // namespace quillon::run
