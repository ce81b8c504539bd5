// The parts of the index store that are not templates (contract in
// index_store.h).
#include "core/symbols/index_store.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillon::symbols {

bool SameRead(const FileOrigin& was, const void* grammar, std::optional<Family> family,
              const std::optional<FileStamp>& now, size_t max_file_bytes) {
  return now && was.stamp && was.grammar == grammar && was.family == family && *now == *was.stamp &&
         now->size <= max_file_bytes;
}

namespace {

class SystemFileProbe final : public FileProbe {
 public:
  bool Gone(const std::string& path) const override {
    struct stat sb;
    if (lstat(path.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode);  // a folder stands there now
    return errno == ENOENT || errno == ENOTDIR;
  }
};

}  // namespace

const FileProbe& SystemFiles() {
  static const SystemFileProbe files;
  return files;
}

}  // namespace quillon::symbols
