#include "core/base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quillon {
namespace {

Status ErrnoStatus(const std::string& path, int error_number) {
  return Status::IoError("[Errno " + std::to_string(error_number) + "] " +
                             std::strerror(error_number) + ": '" + path + "'",
                         error_number);
}

}  // namespace

int ReadAll(int fd, std::string* bytes, size_t max_bytes) {
  bytes->clear();
  char buf[65536];
  while (bytes->size() <= max_bytes) {
    const size_t room = max_bytes - bytes->size();  // one more shows the file is larger
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = read(fd, buf, want);
    if (n > 0) {
      bytes->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: never spin on it
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileUpTo(path, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadFileUpTo(const std::string& path, size_t max_bytes, struct stat* info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) {
      return Status::NotFound(ErrnoStatus(path, ENOENT).message());
    }
    return ErrnoStatus(path, error_number);
  }
  if (S_ISDIR(st.st_mode)) return ErrnoStatus(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return ErrnoStatus(path, EINVAL);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoStatus(path, errno);
  // Checked again on the open descriptor: the path may have changed since.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ErrnoStatus(path, EINVAL);
  }
  if (info != nullptr) *info = st;
  auto too_large = [&] {
    return Status::InvalidArgument("larger than " + std::to_string(max_bytes) + " bytes: '" + path +
                                   "'");
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    close(fd);
    return too_large();
  }
  std::string bytes;
  // Room for what the file holds now (and the byte that shows it grew), so
  // a large file is not copied from buffer to buffer as it is read.
  bytes.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes) + 1);
  const int failed = ReadAll(fd, &bytes, max_bytes);
  close(fd);
  if (failed) return ErrnoStatus(path, failed);
  if (bytes.size() > max_bytes) return too_large();  // it grew while being read
  return bytes;
}

Result<std::string> ReadProjectFile(const std::string& path) {
  return ReadFileUpTo(path, kProjectFileBytes);
}

Status WriteWholeFile(const std::string& path, std::string_view bytes, WriteMode mode) {
  const int flags =
      O_WRONLY | O_TRUNC | O_CLOEXEC | (mode == WriteMode::kCreateOrTruncate ? O_CREAT : 0);
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return ErrnoStatus(path, errno);
  const int failed = WriteAll(fd, bytes);
  const int closed = close(fd) == 0 ? 0 : errno;
  if (failed || closed) return ErrnoStatus(path, failed ? failed : closed);
  return Status::OK();
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  return ReplaceFileAtomically(path, bytes, mode, nullptr);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                             const std::function<Status()>& before_rename) {
  // A path that failed to resolve arrives empty: the temporary file would
  // otherwise be made in whatever folder the server runs in.
  if (path.empty() || path.back() == '/') return Status::InvalidArgument("no file path to write");
  std::string temp = path + ".quillon-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(path, errno);
  int failed = fchmod(fd, mode & 07777) == 0 ? WriteAll(fd, bytes) : errno;
  if (!failed && fsync(fd) != 0) failed = errno;
  if (close(fd) != 0 && !failed) failed = errno;
  if (failed) {
    unlink(temp.c_str());
    return ErrnoStatus(temp, failed);
  }
  if (before_rename) {
    if (Status ready = before_rename(); !ready.ok()) {
      unlink(temp.c_str());
      return ready;
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    failed = errno;
    unlink(temp.c_str());
    return ErrnoStatus(path, failed);
  }
  return Status::OK();
}

Status AppendToPrivateFile(const std::string& path, std::string_view bytes, size_t max_size) {
  // Non-blocking, so a FIFO put in its place fails at once instead of
  // waiting for a reader.
  const int fd =
      open(path.c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return ErrnoStatus(path, errno);
  struct stat st;
  int failed = fstat(fd, &st) == 0 ? 0 : errno;
  if (!failed && !S_ISREG(st.st_mode)) failed = EINVAL;
  // A hard link put in its place would carry what is written (it may be a
  // secret) into the other name's file too: refused, kInvalidArgument "has
  // another name (a hard link), not written: '/path'".
  const bool linked = !failed && st.st_nlink > 1;
  const bool too_large =
      !failed && !linked &&
      static_cast<uint64_t>(st.st_size) + bytes.size() > static_cast<uint64_t>(max_size);
  if (!failed && !too_large && !linked) {
    if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0) failed = errno;
    if (!failed) failed = WriteAll(fd, bytes);
  }
  if (close(fd) != 0 && !failed) failed = errno;
  if (failed) return ErrnoStatus(path, failed);
  if (linked) {
    return Status::InvalidArgument("has another name (a hard link), not written: '" + path + "'");
  }
  if (too_large) {
    return Status::InvalidArgument("would grow past " + std::to_string(max_size) + " bytes: '" +
                                   path + "'");
  }
  return Status::OK();
}

Status RewritePrivateFile(const std::string& path, size_t max_size, const PrivateFileEdit& edit) {
  // Another process (a second server on the same home folder) rewriting
  // the same file waits: neither loses what the other added.
  FileLock lock;
  if (Status locked = lock.Lock(path); !locked.ok()) return locked;
  // Opened as AppendToPrivateFile opens it (never through a link, a FIFO
  // not waited on), made when missing; read whole under the budget.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return ErrnoStatus(path, errno);
  struct stat st;
  int failed = fstat(fd, &st) == 0 ? 0 : errno;
  if (!failed && !S_ISREG(st.st_mode)) failed = EINVAL;
  std::string held;
  const bool linked = !failed && st.st_nlink > 1;
  if (!failed && !linked) {
    // Read through a second descriptor of the very same file.
    const int reader =
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat again;
    if (reader < 0) {
      failed = errno;
    } else if (fstat(reader, &again) != 0 || again.st_ino != st.st_ino ||
               again.st_dev != st.st_dev) {
      failed = EAGAIN;
    } else {
      failed = ReadAll(reader, &held, max_size);
    }
    if (reader >= 0) close(reader);
  }
  close(fd);
  if (failed) return ErrnoStatus(path, failed);
  if (linked) {
    return Status::InvalidArgument("has another name (a hard link), not written: '" + path + "'");
  }
  std::optional<std::string> edited = edit(held);
  if (!edited) return Status::OK();
  if (held.size() > max_size || edited->size() > max_size) {
    return Status::InvalidArgument("would grow past " + std::to_string(max_size) + " bytes: '" +
                                   path + "'");
  }
  return ReplaceFileAtomically(path, *edited, 0600);
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor lets the lock go
}

Status FileLock::Lock(const std::string& path) {
  if (fd_ >= 0) return Status::OK();
  const std::string lock_path = path + ".lock";
  const int fd = open(lock_path.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return ErrnoStatus(lock_path, errno);
  struct stat st;
  int failed = fstat(fd, &st) == 0 ? 0 : errno;
  if (!failed && !S_ISREG(st.st_mode)) failed = EINVAL;
  while (!failed && flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) failed = errno;
  }
  if (failed) {
    close(fd);
    return ErrnoStatus(lock_path, failed);
  }
  fd_ = fd;
  return Status::OK();
}

}  // namespace quillon
