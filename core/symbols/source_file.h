// Reading a source file for the symbol index, and telling later whether it
// may have changed. What can go wrong: a huge file (a data dump, a bundle)
// read and parsed whole, a binary file fed to a parser (slow error
// recovery on every byte), a file changed in the same clock tick as it was
// read and then taken for unchanged. Guarantees: a file over the ceiling is
// never read past it; one with a NUL byte in its first block is not handed
// on as text; a stamp vouches for a file's content only once its times lie
// clearly before or after the moment it was taken.
#ifndef QUILLON_CORE_SYMBOLS_SOURCE_FILE_H_
#define QUILLON_CORE_SYMBOLS_SOURCE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::symbols {

// Where a file's bytes came from and when they last changed: equal stamps
// mean the same file, unchanged, as far as the system tells.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st);

// The stamp of the regular file `path` names (links followed); nullopt for
// anything else or when it cannot be seen.
std::optional<FileStamp> StatSource(const std::string& path);

// The wall clock, in nanoseconds since the epoch (the clock of file times).
int64_t WallClockNs();

// Whether a stamp taken at `taken_ns` vouches for the bytes read with it:
// not while the file's modification or change time lies within `settle_ns`
// of that moment, since a further change in the same timestamp tick could
// leave size and times as they were.
bool StampSettled(const FileStamp& stamp, int64_t taken_ns, int64_t settle_ns);

// The block searched for NUL bytes to tell a binary file.
inline constexpr size_t kTextProbeBytes = 8192;

// Plainly not text: a NUL byte among the first kTextProbeBytes.
bool LooksBinary(std::string_view bytes);

enum class SourceOutcome {
  kRead,        // text within the ceiling: bytes hold it
  kUnreadable,  // missing, not a regular file, or a failed read
  kTooLarge,    // larger than the ceiling; not read
  kNotText,     // a NUL byte in the first block
};

struct SourceRead {
  SourceOutcome outcome = SourceOutcome::kUnreadable;
  std::string bytes;               // kRead only
  std::optional<FileStamp> stamp;  // of the descriptor read, whenever the file was opened
  int64_t taken_ns = 0;            // a moment just before the file was looked at
};

// Reads the source file at `path`, at most `max_bytes` of it.
SourceRead ReadSource(const std::string& path, size_t max_bytes);

}  // namespace quillon::symbols

#endif  // QUILLON_CORE_SYMBOLS_SOURCE_FILE_H_
