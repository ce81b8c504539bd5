// The conflicted files of a repository: listing them with their conflict
// blocks (GET /api/git/conflicts) and rewriting one block by the user's
// choice (POST /api/git/conflict-resolve).
//
// Safety: only a regular file inside the work tree that git counts as
// unmerged is ever read or rewritten; the rewrite keeps the file's own
// encoding, byte-order mark and line ends.
#ifndef QUILLON_CORE_GIT_CONFLICT_FILES_H_
#define QUILLON_CORE_GIT_CONFLICT_FILES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/git/conflict_markers.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// Reading and writing a file's text in the encoding it came in.
class TextCodec {
 public:
  struct Decoded {
    std::string text;      // UTF-8
    std::string encoding;  // the name Encode takes back
  };
  virtual ~TextCodec() = default;
  // The bytes as text in the first encoding that reads them whole; nullopt
  // when none does.
  virtual std::optional<Decoded> Decode(std::string_view bytes) = 0;
  // The text in `encoding`, characters it cannot hold replaced.
  virtual std::string Encode(std::string_view text, const std::string& encoding) = 0;
};

struct ConflictFile {
  std::string path;  // relative to the top of the work tree
  std::vector<ConflictBlock> blocks;
  bool unreadable = false;  // no encoding read it ("Cannot read file")
};

// Every unmerged regular file inside the work tree, with its blocks. A
// failed listing is a plain error "Failed to get git status", a work tree
// outside `workspace` a permission error; a file that cannot be read is an
// I/O error with the system's message.
Result<std::vector<ConflictFile>> ListConflicts(Runner& runner, TextCodec& codec,
                                                const std::string& folder,
                                                const std::string& workspace);

struct ResolveRequest {
  std::string folder;
  std::string workspace;
  std::optional<std::string> file;   // nullopt: not text
  std::optional<std::size_t> index;  // nullopt: names no block
  ConflictChoice choice = ConflictChoice::kOurs;
};

struct Resolved {
  std::size_t remaining_in_file = 0;
  std::size_t total_unmerged_files = 0;
};

// Rewrites one block. Not found "File not found" / "Conflict block not
// found", a permission error for a work tree outside the workspace, plain
// errors "Cannot read file" / "Write failed: ...", an I/O
// error when the file cannot be read.
Result<Resolved> ResolveConflict(Runner& runner, TextCodec& codec, const ResolveRequest& request);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CONFLICT_FILES_H_
