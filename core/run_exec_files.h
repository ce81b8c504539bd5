// Whole-file reads and writes for the run routes: the source a run names,
// and the temporary source the editor's buffer is written to.
#ifndef QUILLON_CORE_RUN_EXEC_FILES_H_
#define QUILLON_CORE_RUN_EXEC_FILES_H_

#include <string>

#include "core/status.h"

namespace quillon {

enum class ReadResult {
  kRead,        // *bytes holds the whole file
  kMissing,     // nothing (or no regular file) at the path
  kFailed,      // a regular file that could not be read
};

// Reads a regular file (a link to one counts) whole. A folder, FIFO or
// device is never opened, so a read can never block on it.
ReadResult ReadRegularFile(const std::string& path, std::string* bytes, std::string* error);

// Creates or truncates `path` and writes `bytes` to it.
Status WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace quillon

#endif  // QUILLON_CORE_RUN_EXEC_FILES_H_
