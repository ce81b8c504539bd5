// The last lines of the server log file, for the log tail route.
//
// Safety contract: the file is opened read-only, non-blocking and
// close-on-exec and read only when it is a regular file, so a FIFO or device
// at the path is reported as unreadable instead of hanging the request. The
// file is read in pieces and only the selected lines are kept. Lines are
// decoded (ill-formed UTF-8 dropped) and redacted (RedactLogLine).
#ifndef QUILLON_CORE_CONSOLE_LOG_TAIL_H_
#define QUILLON_CORE_CONSOLE_LOG_TAIL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "core/base/status.h"

namespace quillon::console {

// Where the selection of `count` items out of `n` starts: the rule of a
// slice from -count to the end (count > 0: the last `count`, all when
// count >= n; count == 0: all; count < 0: all but the first -count).
size_t TailStart(size_t n, long long count);

struct LogTail {
  std::vector<std::string> lines;  // the selected lines, oldest first
  size_t total = 0;                // lines in the whole file
};

// Reads the log at `path`. NotFound when nothing exists there (a dangling
// link counts as nothing); IoError when something exists but cannot be
// read as a regular file.
Result<LogTail> ReadLogTail(const std::string& path, long long count);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_LOG_TAIL_H_
