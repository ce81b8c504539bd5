// Whole-file reads and writes with plain POSIX calls: a folder, FIFO or
// device named where a file is expected is an answer, never a hang or a
// stream exception.
#ifndef QUILLON_CORE_BASE_FILE_IO_H_
#define QUILLON_CORE_BASE_FILE_IO_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon {

// True when `path` names a regular file / a folder (symbolic links followed).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

enum class ReadResult {
  kRead,     // *bytes holds the whole file
  kMissing,  // nothing (or no regular file) at the path
  kFailed,   // a regular file that could not be read; *error says why
};

// Reads a regular file (a link to one counts) whole. Anything else is never
// opened, so a read can never block on it.
ReadResult ReadRegularFile(const std::string& path, std::string* bytes, std::string* error);

// The whole content of a regular file, or nullopt.
std::optional<std::string> ReadFileBytes(const std::string& path);

// Reads whatever `path` opens to. On failure *error_number holds errno
// (when given) and the message reads like the host's own file errors:
// "[Errno 13] Permission denied: '/path'".
Status ReadWholeFile(const std::string& path, std::string* bytes, int* error_number = nullptr);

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

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_FILE_IO_H_
