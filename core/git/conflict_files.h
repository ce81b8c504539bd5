// The conflicted files of a repository: listing them with their conflict
// blocks (GET /api/git/conflicts) and rewriting one block by the user's
// choice (POST /api/git/conflict-resolve).
//
// Safety: only a regular file inside the work tree that git counts as
// unmerged is ever read or rewritten; the rewrite keeps the file's own
// encoding, byte-order mark and line ends. No file is read past its byte
// budget (below), and a FIFO or device is never opened.
#ifndef QUILLON_CORE_GIT_CONFLICT_FILES_H_
#define QUILLON_CORE_GIT_CONFLICT_FILES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/byte_gate.h"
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

// The most of one conflicted file that is read to list its blocks or to
// rewrite one: a cloned repository decides how large its files are, and
// the whole file is held several times over (bytes, decoded text, blocks,
// the reply). A larger file is listed as unreadable and not rewritten.
inline constexpr std::size_t kConflictFileBytes = std::size_t{16} << 20;

// What a listing holds of a file is more than its bytes: its text, its
// blocks' lines, the reply. A file weighs its bytes plus
// kConflictLineWeight for each line, about what one line costs once parsed
// and once more as the reply's text.
inline constexpr std::size_t kConflictLineWeight = 96;

// The most one listing weighs in all: a file that would take the listing
// past it is listed unread, as past the listing budget.
inline constexpr std::size_t kConflictListingBytes = std::size_t{64} << 20;

// The most all the listings running at once weigh together
// (ConflictListingGate): a listing takes what its files weigh, up to its
// own budget, before it reads any, and waits while the others hold the
// rest.
inline constexpr std::size_t kConflictListingsBytes = std::size_t{64} << 20;

// The process's gate of kConflictListingsBytes.
ByteGate& ConflictListingGate();

// How far a file is searched for conflict markers (merge completion, and
// the changed files of a rebase, cherry-pick or revert step). git writes
// markers only into files it merges as text, and it merges none past 1 GiB
// less 1 MiB, so this reaches every marker git wrote. The search holds one
// 64 KiB piece at a time, whatever the file's size.
inline constexpr std::size_t kMarkerScanBytes = std::size_t{1} << 30;

enum class MarkerScan {
  kNoFile,     // nothing there, or no regular file (a folder, FIFO, device)
  kClean,      // read to its end: not all three marker strings
  kMarked,     // "<<<<<<<", "=======" and ">>>>>>>" all occur
  kUnchecked,  // larger than the budget with not all three found before it,
               // or it could not be opened or read: it may hold markers
};

// HasConflictMarkerStrings over the file at `path` (a link to a regular
// file counts), reading at most `max_bytes` of it. A FIFO or device is
// never opened, so the search never blocks.
MarkerScan ScanForConflictMarkers(const std::string& path,
                                  std::size_t max_bytes = kMarkerScanBytes);

struct ConflictFile {
  std::string path;  // relative to the top of the work tree
  std::vector<ConflictBlock> blocks;
  bool unreadable = false;           // no encoding read it, or larger than the file budget
  bool past_listing_budget = false;  // left unread: the listing's budget was spent
  // Left unread: it grew after it was counted, past what the listings'
  // shared budget could give it then.
  bool changed_while_read = false;
};

// Every unmerged regular file inside the work tree, with its blocks. A
// failed listing is a plain error "Failed to get git status", a work tree
// outside `workspace` a permission error; a file that cannot be read is an
// I/O error with the system's message. A file larger than `file_bytes` is
// unreadable; one that would take the weight read past `listing_bytes` is
// past the listing budget. The weight is taken from `gate` first (what the
// files weigh, at most `listing_bytes`) and held in *hold, which the caller
// keeps until what it makes of the files is gone.
Result<std::vector<ConflictFile>> ListConflicts(
    Runner& runner, TextCodec& codec, const std::string& folder, const std::string& workspace,
    std::size_t file_bytes = kConflictFileBytes, std::size_t listing_bytes = kConflictListingBytes,
    ByteGate* gate = nullptr, ByteGate::Hold* hold = nullptr);

struct ResolveRequest {
  std::string folder;
  std::string workspace;
  std::optional<std::string> file;   // nullopt: not text
  std::optional<std::size_t> index;  // nullopt: names no block
  ConflictChoice choice = ConflictChoice::kOurs;
  std::size_t file_bytes = kConflictFileBytes;  // a larger file is not rewritten
};

struct Resolved {
  std::size_t remaining_in_file = 0;
  std::size_t total_unmerged_files = 0;
};

// What follows the file's name when a file there as named is neither
// unmerged nor, during a rebase, cherry-pick or revert, a marked file of
// its step: "<file> has no unresolved conflict".
inline constexpr char kNoUnresolvedConflict[] = " has no unresolved conflict";

// Rewrites one block. Not found "File not found" (nothing there as named:
// missing, no regular file, outside the work tree or reached through a
// link), "<file> has no unresolved conflict", "Conflict block not
// found", a permission error for a work tree outside the workspace, plain
// errors "Cannot read file" / "Write failed: ...", "Cannot read file
// (larger than N bytes)" past `file_bytes` (nothing read past it, nothing
// written), an I/O error when the file cannot be read.
Result<Resolved> ResolveConflict(Runner& runner, TextCodec& codec, const ResolveRequest& request);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CONFLICT_FILES_H_
