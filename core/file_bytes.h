// Reading a whole file without surprises: plain POSIX reads, so a folder or
// an unreadable path is an empty answer rather than a stream exception.
#ifndef QUILLON_CORE_FILE_BYTES_H_
#define QUILLON_CORE_FILE_BYTES_H_

#include <optional>
#include <string>

namespace quillon {

// The whole content of a file, or nullopt when it cannot be opened or read
// (a folder included).
std::optional<std::string> ReadFileBytes(const std::string& path);

// True when `path` names a regular file / a folder (symbolic links followed).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace quillon

#endif  // QUILLON_CORE_FILE_BYTES_H_
