// Reading `git show --numstat -z` into per-file change counts: exact added
// and deleted line counts and whole path names, however long or unusual.
#ifndef QUILLON_CORE_GIT_GIT_NUMSTAT_H_
#define QUILLON_CORE_GIT_GIT_NUMSTAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct FileChange {
  std::string path;  // a moved file reads "OLD => NEW"
  int64_t additions = 0;
  int64_t deletions = 0;
  bool binary = false;  // git counts no lines for it: both counts stay 0
};

// Records are separated by NUL: "ADDED<TAB>DELETED<TAB>PATH", or for a
// moved or copied file "ADDED<TAB>DELETED<TAB>" followed by the old and the
// new path as two further records. Whatever git prints before a record on
// the same stretch of text (the header of an annotated tag) is skipped, as
// is any record that is not a count line.
std::vector<FileChange> ParseNumstat(std::string_view output);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_NUMSTAT_H_
