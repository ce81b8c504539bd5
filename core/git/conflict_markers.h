// Conflict blocks that git writes into a work-tree file after a merge,
// rebase, cherry-pick or revert stops: finding them (two-way and diff3
// style) and rewriting one of them by the user's choice. Listing and
// rewriting share one scanner, so a block's number means the same block to
// both.
#ifndef QUILLON_CORE_GIT_CONFLICT_MARKERS_H_
#define QUILLON_CORE_GIT_CONFLICT_MARKERS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

inline constexpr std::string_view kStartMarker = "<<<<<<<";
inline constexpr std::string_view kBaseMarker = "|||||||";
inline constexpr std::string_view kSeparator = "=======";
inline constexpr std::string_view kEndMarker = ">>>>>>>";

// One block as the front end shows it. Line numbers are 1-based positions
// among the LF-separated lines of the text.
struct ConflictBlock {
  std::size_t index = 0;
  std::size_t start_line = 0;
  std::vector<std::string> ours;
  std::size_t ours_start = 0;
  std::string ours_label;  // "HEAD" when the start marker has none
  std::vector<std::string> theirs;
  std::size_t theirs_start = 0;
  std::string theirs_label;  // empty when the end marker has none or is missing
};

// Every block of `content`, in order. A marker counts only at the very start
// of a line; blocks do not nest; a block cut short by the end of the text is
// reported with what was read. The base section of a diff3 block is skipped.
std::vector<ConflictBlock> ParseConflictMarkers(std::string_view content);

enum class ConflictChoice { kOurs, kTheirs, kBoth };

// "ours", "theirs" or "both", exactly.
std::optional<ConflictChoice> ParseConflictChoice(std::string_view word);

// Replaces block number `index` (as ParseConflictMarkers numbers them) by our
// lines, their lines, or ours followed by theirs; its marker and base lines
// go, every other line stays. Returns nullopt when no block has that number.
std::optional<std::string> ResolveConflictBlock(std::string_view content, std::size_t index,
                                                ConflictChoice choice);

// How a file spells what the editing text does not: a leading UTF-8
// byte-order mark and its line ends.
struct TextShape {
  bool bom = false;
  std::string eol = "\n";  // "\n", "\r\n" or "\r": the file's first line end
};

// The file's text without its byte-order mark, with CR LF and lone CR turned
// into LF; `shape` (when given) records what was taken away.
std::string ToEditingText(std::string_view raw, TextShape* shape);

// The inverse: each LF written as the file's own line end, the mark put back.
std::string FromEditingText(std::string_view text, const TextShape& shape);

// The merge-completion test: each of "<<<<<<<", "=======" and ">>>>>>>"
// occurs somewhere in the text (anywhere, in any order).
bool HasConflictMarkerStrings(std::string_view text);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CONFLICT_MARKERS_H_
