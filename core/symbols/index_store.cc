// The parts of the index store that are not templates (contract in
// index_store.h).
#include "core/symbols/index_store.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillon::symbols {

// Both sides need a stamp, so a read that was not settled never matches; the parser is compared by
// address only.
bool SameRead(const FileOrigin& was, const void* grammar, std::optional<Family> family,
              const std::optional<FileStamp>& now, size_t max_file_bytes) {
  return now && was.stamp && was.grammar.get() == grammar && was.family == family &&
         *now == *was.stamp && now->size <= max_file_bytes;
}

void LeftOutFiles::Remember(const FileOrigin& origin, const LeftOutMark& mark) {
  // Dropping the old record first takes its bytes out of bytes_, so a replacement is judged only
  // by its own room.
  Forget(origin.path);
  const size_t bytes = EntryBytes(origin.path);
  // Past the budget the path stays unremembered, with its old record already gone. For example, a
  // 100-character path counts 256 + 200 = 456 bytes.
  if (bytes_ + bytes > kBudgetBytes) return;
  entries_.emplace(origin.path, Entry{origin, mark});
  bytes_ += bytes;
}

const LeftOutMark* LeftOutFiles::Find(const FileOrigin& now, size_t max_file_bytes) const {
  auto it = entries_.find(now.path);
  if (it == entries_.end()) return nullptr;
  const Entry& was = it->second;
  if (!SameRead(was.origin, now.grammar.get(), now.family, now.stamp, max_file_bytes))
    return nullptr;
  return &was.mark;
}

void LeftOutFiles::Forget(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  // The count is recomputed from the stored key, the same value Remember added.
  bytes_ -= EntryBytes(it->first);
  entries_.erase(it);
}

std::vector<std::string> LeftOutFiles::Unmet(
    const std::string& root, const std::function<bool(const std::string&)>& met) const {
  std::vector<std::string> out;
  // FolderPrefix reads root.back(), so an empty root must return first.
  if (root.empty()) return out;
  const std::string prefix = FolderPrefix(root);
  for (const auto& [path, entry] : entries_) {
    if (Below(path, prefix) && !met(path)) out.push_back(path);
  }
  return out;
}

namespace {

class SystemFileProbe final : public FileProbe {
 public:
  bool Gone(const std::string& path) const override {
    struct stat sb;
    // lstat does not follow links, so a dangling symlink counts as a file still standing.
    if (lstat(path.c_str(), &sb) == 0) return S_ISDIR(sb.st_mode);  // a folder stands there now
    // Any other error, such as EACCES, reads as not gone, and the entry stays.
    return errno == ENOENT || errno == ENOTDIR;
  }
};

}  // namespace

const FileProbe& SystemFiles() {
  static const SystemFileProbe files;
  return files;
}

}  // namespace quillon::symbols
