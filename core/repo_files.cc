#include "core/repo_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/path_contain.h"

namespace quillon {
namespace {

// Worded the way the host's own file errors read: "[Errno 13] Permission
// denied: '/path'".
Status ErrnoStatus(const std::string& path, int error_number) {
  return Status::Error("[Errno " + std::to_string(error_number) + "] " + strerror(error_number) +
                       ": '" + path + "'");
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status ReadWholeFile(const std::string& path, std::string* bytes, int* error_number) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error_number) *error_number = errno;
    return ErrnoStatus(path, errno);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int saved = errno;
      close(fd);
      if (error_number) *error_number = saved;
      return ErrnoStatus(path, saved);
    }
  }
  close(fd);
  return Status::OK();
}

Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(path, errno);
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      return ErrnoStatus(path, saved);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) return ErrnoStatus(path, errno);
  return Status::OK();
}

std::optional<std::string> UnmergedFileTarget(std::string_view top, std::string_view requested,
                                              const std::vector<std::string>& unmerged) {
  if (TrimBlanks(requested).empty()) return std::nullopt;
  std::string target;
  if (!ConfinedJoin(top, requested, &target) || !IsRegularFile(target)) return std::nullopt;
  const std::string root = RealPath(top);
  for (const std::string& name : unmerged) {
    if (RealPath(JoinPath(root, name)) == target) return target;
  }
  return std::nullopt;
}

}  // namespace quillon
