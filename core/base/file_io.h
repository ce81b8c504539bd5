// Whole-file reads and writes with plain POSIX calls: a folder, FIFO or
// device named where a file is expected is an answer, never a hang or a
// stream exception.
#ifndef QUILLON_CORE_BASE_FILE_IO_H_
#define QUILLON_CORE_BASE_FILE_IO_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon {

// True when `path` names a regular file / a folder (symbolic links followed).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

// The one file reader: the whole content of the regular file at `path` (a
// link to one counts). Anything else is never opened, so a read can never
// block on a FIFO or a device. Failures, with messages that read like the
// host's own file errors:
//   kNotFound  nothing at the path (or a folder on the way is missing):
//              "[Errno 2] No such file or directory: '/path'";
//   kIoError   a folder, another kind of file, or a regular file that could
//              not be read; error_number() holds errno (EISDIR, EINVAL for
//              a FIFO or device, EACCES, ...).
Result<std::string> ReadFile(const std::string& path);

// ReadFile with a ceiling: a regular file of more than `max_bytes` bytes is
// not read past that and fails with kInvalidArgument "larger than N bytes:
// '/path'" (also when it grows past the ceiling while being read). `info`,
// when given, receives the status of the descriptor read, whenever the
// file was opened.
Result<std::string> ReadFileUpTo(const std::string& path, size_t max_bytes,
                                 struct stat* info = nullptr);

// The budget of one file read from a user's project (package.json,
// Cargo.toml, a configuration file searched for ports, a source file): a
// cloned repository decides what these hold, so none is read whole
// whatever its size. The same 4 MiB as a request body.
inline constexpr size_t kProjectFileBytes = size_t{4} << 20;

// ReadFileUpTo(path, kProjectFileBytes): a larger file fails with
// kInvalidArgument, having read no more than the budget.
Result<std::string> ReadProjectFile(const std::string& path);

// Reads `fd` into `*bytes` (replacing what it held) to its end, or until
// more than `max_bytes` have come (one byte past the ceiling shows the
// source is larger): 0, or the errno of the
// read that failed.
int ReadAll(int fd, std::string* bytes, size_t max_bytes);

// Writes all of `bytes` to `fd`, through short writes and signals: 0, or
// the errno of the write that failed (EIO for a write that made no progress).
int WriteAll(int fd, std::string_view bytes);

enum class WriteMode {
  kCreateOrTruncate,  // a new file is made when none exists
  kExistingOnly,      // rewritten in place (inode and mode kept); never created
};

Status WriteWholeFile(const std::string& path, std::string_view bytes,
                      WriteMode mode = WriteMode::kCreateOrTruncate);

// Writes `bytes` to a new file beside `path`, with permission bits `mode`,
// and renames it over `path`: a reader never sees half a file, and a failed
// write leaves the old one as it was (and no temporary file behind).
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);
// The same, calling `before_rename` once the new file is whole and before
// it takes the place of the old one: its failure leaves the old file as it
// was (and no temporary file), and is the answer. What it records of the
// change (where a removal is kept) is thus never recorded for a write that
// failed; only the rename itself may still fail after it.
Status ReplaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                             const std::function<Status()>& before_rename);

// Appends `bytes` to the private file at `path`: made with mode 0600 when
// new, and one that others may read is narrowed to its owner's bits. A
// symbolic link at `path` is never followed (ELOOP), anything but a regular
// file is refused (EINVAL), a file with another name (a hard link, which
// would carry what is written to that name's file too) is left as it was:
// kInvalidArgument "has another name (a hard link), not written: '/path'",
// and so is a file that would grow past `max_size` bytes: kInvalidArgument
// "would grow past N bytes: '/path'".
Status AppendToPrivateFile(const std::string& path, std::string_view bytes, size_t max_size);

// Replaces the private file at `path` (made when missing; guarded as
// AppendToPrivateFile guards it, with the same refusals) with what `edit`
// makes of its bytes, atomically with mode 0600; nullopt leaves it as it
// is. A file past `max_size`, or an edit that would be, is refused with
// "would grow past N bytes: '/path'". The read, edit and write hold the
// file's FileLock, so rewrites from several processes each land.
using PrivateFileEdit = std::function<std::optional<std::string>(std::string_view)>;
Status RewritePrivateFile(const std::string& path, size_t max_size, const PrivateFileEdit& edit);

// An exclusive lock that holds across processes: flock(2) on a lock file
// that stands beside what it guards ("<path>.lock", never removed, so every
// holder locks the same inode). Two servers on one home folder that
// read, change and write the same file of ours take it around the whole
// read-modify-write, so neither writes over the other's change. Taking it
// waits for the holder; it is let go when this object ends (or the process
// does). The lock file is made 0600 when missing and never opened through
// a link; anything but a regular file there is refused.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Locks "<path>.lock" (waits while another holds it).
  Status Lock(const std::string& path);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_FILE_IO_H_
