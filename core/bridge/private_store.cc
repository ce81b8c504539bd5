// Safety contract: no file is ever created with bits wider than 0600 (the
// temporary file is made 0600 by mkostemp before a byte is written) and the
// folder never stays wider than 0700 once we touched it; symbolic links at
// the folder's or the file's place are never followed for writing.
#include "core/bridge/private_store.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_io.h"

namespace quillon::bridge {
namespace {

Status ErrnoStatus(const std::string& path, int error_number) {
  return Status::IoError(
      "[Errno " + std::to_string(error_number) + "] " + strerror(error_number) + ": '" + path + "'",
      error_number);
}

Status MakeOne(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status::OK();
  return ErrnoStatus(path, errno);
}

}  // namespace

Status EnsurePrivateFolder(const std::string& folder) {
  if (folder.empty()) return Status::InvalidArgument("empty folder path");
  // Parents first, each made 0700 when we create it; existing ones are left
  // as they are (the home folder is not ours to change).
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ErrnoStatus(parent, ENOTDIR);
      continue;
    }
    if (Status s = MakeOne(parent); !s.ok()) return s;
  }
  if (Status s = MakeOne(folder); !s.ok()) return s;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return ErrnoStatus(folder, errno);
  if (S_ISLNK(st.st_mode))
    return Status::PermissionDenied("'" + folder + "' is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return ErrnoStatus(folder, ENOTDIR);
  if (st.st_uid != geteuid())
    return Status::PermissionDenied("'" + folder + "' belongs to another user");
  if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0)
    return ErrnoStatus(folder, errno);
  return Status::OK();
}

bool IsPrivateFolder(const std::string& folder) {
  struct stat st;
  return !folder.empty() && lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

Status WritePrivateFile(const std::string& folder, std::string_view name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Status::InvalidArgument("not a plain file name: '" + std::string(name) + "'");
  }
  if (Status s = EnsurePrivateFolder(folder); !s.ok()) return s;
  return ReplaceFileAtomically(folder + "/" + std::string(name), bytes, 0600);
}

}  // namespace quillon::bridge
