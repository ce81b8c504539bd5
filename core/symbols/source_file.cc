// Source reads and file stamps (contract in source_file.h). The read goes
// through the one bounded file reader, so FIFOs and devices are never
// opened and a file is never read past the ceiling.
#include "core/symbols/source_file.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "core/base/file_io.h"

namespace quillon::symbols {

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

std::optional<FileStamp> StatSource(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StampOf(st);
}

int64_t WallClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool StampSettled(const FileStamp& stamp, int64_t taken_ns, int64_t settle_ns) {
  auto clear_of = [&](int64_t t) { return t < taken_ns - settle_ns || t > taken_ns + settle_ns; };
  return clear_of(stamp.mtime_ns) && clear_of(stamp.ctime_ns);
}

bool LooksBinary(std::string_view bytes) {
  const size_t n = bytes.size() < kTextProbeBytes ? bytes.size() : kTextProbeBytes;
  return std::memchr(bytes.data(), '\0', n) != nullptr;
}

SourceRead ReadSource(const std::string& path, size_t max_bytes) {
  SourceRead out;
  struct stat st {};
  // Taken before the file is looked at, so no change after the look can
  // fall inside the window this moment opens.
  out.taken_ns = WallClockNs();
  Result<std::string> read = ReadFileUpTo(path, max_bytes, &st);
  if (S_ISREG(st.st_mode)) out.stamp = StampOf(st);
  if (!read.ok()) {
    out.outcome = read.status().code() == StatusCode::kInvalidArgument ? SourceOutcome::kTooLarge
                                                                       : SourceOutcome::kUnreadable;
    if (out.outcome == SourceOutcome::kUnreadable) out.stamp.reset();
    return out;
  }
  if (LooksBinary(*read)) {
    out.outcome = SourceOutcome::kNotText;
    return out;
  }
  out.outcome = SourceOutcome::kRead;
  out.bytes = std::move(*read);
  return out;
}

}  // namespace quillon::symbols
