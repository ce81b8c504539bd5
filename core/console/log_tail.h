// The last lines of the server log file, for the log tail route.
//
// Safety contract: the file is opened read-only, non-blocking and
// close-on-exec and read only when it is a regular file, so a FIFO or device
// at the path is reported as unreadable instead of hanging the request. Only
// the newest `window` bytes are read (from the first line start in them), in
// pieces, a line longer than `max_line` comes out in pieces, and only the
// selected lines that fit the reply's `page` (newest first) are kept, so
// memory and the reply are bounded whatever the file holds. Lines are
// decoded (ill-formed UTF-8 dropped) and redacted (RedactLogLine).
#ifndef QUILLON_CORE_CONSOLE_LOG_TAIL_H_
#define QUILLON_CORE_CONSOLE_LOG_TAIL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon::console {

// Where the selection of `count` items out of `n` starts: the rule of a
// slice from -count to the end (count > 0: the last `count`, all when
// count >= n; count == 0: all; count < 0: all but the first -count).
size_t TailStart(size_t n, long long count);

struct TailLimits {
  size_t window = 1 << 20;     // the newest bytes of the file that are read
  size_t max_line = 64 << 10;  // a longer line comes out in pieces of this
  size_t page = 1 << 20;       // the lines' bytes in the reply, as JSON text
};

struct LogTail {
  std::vector<std::string> lines;  // the selected lines, oldest first
  size_t total = 0;                // lines in the part of the file read
  // Bytes at the file's start that were not read (past the window).
  unsigned long long dropped_bytes = 0;
  // Selected lines left out, the oldest, since the page was full.
  size_t dropped = 0;
};

// Reads the log at `path`. NotFound when nothing exists there (a dangling
// link counts as nothing); IoError when something exists but cannot be
// read as a regular file.
Result<LogTail> ReadLogTail(const std::string& path, long long count,
                            const TailLimits& limits = TailLimits());

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_TAIL_H_
