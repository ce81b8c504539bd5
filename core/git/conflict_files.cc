#include "core/git/conflict_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/git/merge_state.h"
#include "core/git/repo_files.h"
#include "core/git/repo_queries.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {
namespace {

// `requested` joined to the canonical top, "." and ".." resolved by the
// text alone (no link followed).
std::string NamedPath(const std::string& top, const std::string& requested) {
  const std::string joined = JoinPath(RealPath(top), requested);
  std::string normal = std::filesystem::path(joined).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Outside a plain merge, a file staged with its markers cannot be made
// unmerged again (merge-complete unstages it instead), so git no longer
// lists it: while a rebase, cherry-pick or revert is in progress, the files
// its current commit changes that are not unmerged and still hold conflict
// markers count as conflicted too. Nothing else does, so a file the user
// merely edited is never rewritten.
std::vector<std::string> MarkedStepFiles(Runner& runner, const std::string& folder,
                                         const RepoProbe& probe) {
  const std::optional<std::string> step = StepCommitRef(probe.markers);
  if (!step) return {};
  const GitResult changed =
      runner.Run({"diff", "--name-only", "--no-renames", "-z", *step + "~1", *step, "--"}, folder);
  const GitResult unmerged_run =
      runner.Run({"diff", "--name-only", "--diff-filter=U", "-z"}, folder);
  if (!changed.ok || !unmerged_run.ok) return {};
  const std::vector<std::string> unmerged = NulSeparatedNames(unmerged_run.stdout_text);
  std::vector<std::string> marked;
  for (std::string& name : NulSeparatedNames(changed.stdout_text)) {
    if (std::find(unmerged.begin(), unmerged.end(), name) != unmerged.end()) continue;
    // A file too large to tell is listed too (as unreadable): completing
    // the step refuses it, so it must stay in sight.
    const MarkerScan scan = ScanForConflictMarkers(JoinPath(probe.top, name));
    if (scan == MarkerScan::kMarked || scan == MarkerScan::kUnchecked)
      marked.push_back(std::move(name));
  }
  return marked;
}

// How much more than its listing has left a file is read, once it grew
// since it was counted: a saved edit of a small file.
constexpr size_t kGrowthRead = 1 << 20;

// What a file of `bytes` holding `newlines` line feeds weighs in a listing.
size_t ListingWeight(size_t bytes, size_t newlines) {
  return bytes + kConflictLineWeight * (newlines + 1);
}

// The line feeds in the regular file at `path`, read 64 KiB at a time (a
// FIFO or device is never opened); nullopt when it cannot be read or holds
// more than `max_bytes`.
std::optional<size_t> CountNewlines(const std::string& path, size_t max_bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > max_bytes) {
    close(fd);
    return std::nullopt;
  }
  char buf[65536];
  size_t total = 0, newlines = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (total += static_cast<size_t>(n)) > max_bytes) break;
    newlines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  close(fd);
  if (total > max_bytes) return std::nullopt;
  return newlines;
}

// What a listing may still spend: `left` of what it took from the shared
// gate (or of its own budget without one), `budget_left` of its own budget.
// A file that weighs more when read than when it was counted (an editor
// saved it meanwhile) takes the difference from the gate once more, never
// waiting for it.
struct ListingSpend {
  size_t left = 0;
  size_t budget_left = 0;
  ByteGate* gate = nullptr;
  ByteGate::Hold* taken = nullptr;

  // True when `weight` more may be spent (taking from the gate what is
  // missing); spends it.
  bool Spend(size_t weight) {
    if (weight > budget_left) return false;
    if (weight > left) {
      if (gate == nullptr) return false;
      ByteGate::Hold more = gate->TryTake(weight - left);
      if (more.bytes() == 0) return false;
      left += more.bytes();
      taken->Add(std::move(more));
    }
    left -= weight;
    budget_left -= weight;
    return true;
  }
};

// One listed file; nullopt when the path is no regular file inside the
// work tree. What it weighs is spent from `*spend`; a file larger than
// `file_bytes` is unreadable, one weighing more than its listing can spend
// is past the listing budget, unless it weighs more than was `counted` for
// it (it grew since): then it changed while read (none of these is parsed).
Result<std::optional<ConflictFile>> ReadConflictFile(TextCodec& codec, const std::string& top,
                                                     const std::string& path, size_t file_bytes,
                                                     size_t counted, ListingSpend* spend) {
  std::string full;
  if (!ConfinedJoin(top, path, &full) || !IsRegularFile(full)) {
    return std::optional<ConflictFile>();
  }
  ConflictFile file;
  file.path = path;
  // At most what the listing may still spend, unless the file is larger
  // than what was counted for it: then as much as its own budget allows,
  // and what it weighs is taken (or refused) below.
  struct stat info {};
  const size_t can = std::min(
      file_bytes, std::max(spend->left, std::min(spend->budget_left, spend->left + kGrowthRead)));
  Result<std::string> read = ReadFileUpTo(full, can, &info);
  if (!read.ok() && read.status().code() == StatusCode::kInvalidArgument) {
    if (static_cast<size_t>(info.st_size) > file_bytes) {
      file.unreadable = true;
    } else if (static_cast<size_t>(info.st_size) > spend->budget_left ||
               ListingWeight(static_cast<size_t>(info.st_size), 0) <= counted) {
      file.past_listing_budget = true;
    } else {
      file.changed_while_read = true;
    }
    return std::optional<ConflictFile>(std::move(file));
  }
  if (!read.ok()) return read.status();
  const std::string bytes = std::move(*read);
  const size_t weight = ListingWeight(
      bytes.size(), static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  if (!spend->Spend(weight)) {
    if (weight > spend->budget_left || weight <= counted) {
      file.past_listing_budget = true;
    } else {
      file.changed_while_read = true;
    }
    return std::optional<ConflictFile>(std::move(file));
  }
  const std::optional<TextCodec::Decoded> decoded = codec.Decode(bytes);
  if (!decoded) {
    file.unreadable = true;
  } else {
    file.blocks = ParseConflictMarkers(ToEditingText(decoded->text, nullptr));
  }
  return std::optional<ConflictFile>(std::move(file));
}

// Counted for no file: the count stopped before it.
constexpr size_t kNotCounted = static_cast<size_t>(-1);

// What listing `paths` below `top` will weigh, file by file (0 for one
// that is not read: no regular file inside the work tree, larger than
// `file_bytes`), counting no further than `listing_bytes` in all (the
// files after that are kNotCounted).
std::vector<size_t> WeightsNeeded(const std::string& top, const std::vector<std::string>& paths,
                                  size_t file_bytes, size_t listing_bytes) {
  std::vector<size_t> weights(paths.size(), kNotCounted);
  size_t need = 0;
  for (size_t i = 0; i < paths.size() && need < listing_bytes; ++i) {
    weights[i] = 0;
    // Only what the listing itself may read: nothing a link leads to
    // outside the work tree.
    std::string full;
    if (!ConfinedJoin(top, paths[i], &full)) continue;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::optional<size_t> newlines = CountNewlines(full, file_bytes);
    if (!newlines) continue;
    weights[i] = ListingWeight(static_cast<size_t>(st.st_size), *newlines);
    need += weights[i];
  }
  return weights;
}

}  // namespace

MarkerScan ScanForConflictMarkers(const std::string& path, size_t max_bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return MarkerScan::kNoFile;
  // Non-blocking: a FIFO put at the name after the look is not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return MarkerScan::kUnchecked;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return MarkerScan::kUnchecked;
  }
  const std::string_view markers[] = {kStartMarker, kSeparator, kEndMarker};
  bool found[] = {false, false, false};
  // The last bytes of the piece before stay in front of the next, so a
  // marker split between two reads is found.
  constexpr size_t kPiece = 64 * 1024;
  const size_t keep = kStartMarker.size() - 1;
  std::string window;
  window.reserve(keep + kPiece);
  char buf[kPiece];
  size_t total = 0;
  MarkerScan outcome = MarkerScan::kClean;
  for (;;) {
    // One byte past the budget tells a larger file from one that ends there.
    const size_t room = max_bytes - total;
    const size_t want = room >= kPiece ? kPiece : room + 1;
    const ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = MarkerScan::kUnchecked;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    const size_t usable = total > max_bytes ? static_cast<size_t>(n) - 1 : static_cast<size_t>(n);
    window.append(buf, usable);
    for (size_t i = 0; i < 3; ++i) {
      found[i] = found[i] || window.find(markers[i]) != std::string::npos;
    }
    if (found[0] && found[1] && found[2]) {
      outcome = MarkerScan::kMarked;
      break;
    }
    if (total > max_bytes) {
      outcome = MarkerScan::kUnchecked;
      break;
    }
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  close(fd);
  return outcome;
}

Result<std::vector<ConflictFile>> ListConflicts(Runner& runner, TextCodec& codec,
                                                const std::string& folder,
                                                const std::string& workspace, size_t file_bytes,
                                                size_t listing_bytes, ByteGate* gate,
                                                ByteGate::Hold* hold) {
  // Status names paths from the top of the work tree, whatever the folder.
  const std::optional<RepoProbe> probe = ProbeRepo(runner, folder);
  const std::string top = probe ? probe->top : folder;
  if (!TopInsideWorkspace(top, workspace)) return Status::PermissionDenied(kRepositoryOutside);
  // Unmerged paths are always tracked: untracked files need not be walked.
  const GitResult status = runner.Run({"status", "--porcelain", "-z", "-uno"}, folder);
  if (!status.ok) return Status::Error("Failed to get git status");
  std::vector<std::string> paths = UnmergedFromStatusZ(status.stdout_text);
  if (probe) {
    for (std::string& path : MarkedStepFiles(runner, folder, *probe)) {
      paths.push_back(std::move(path));
    }
  }
  // Every listing at once reads no more than the gate holds: this one
  // waits for what its files need before it reads any.
  ByteGate::Hold taken;
  ListingSpend spend{listing_bytes, listing_bytes, gate, &taken};
  const std::vector<size_t> counted = WeightsNeeded(top, paths, file_bytes, listing_bytes);
  if (gate != nullptr) {
    size_t need = 0;
    for (const size_t weight : counted) {
      if (weight != kNotCounted) need += weight;
    }
    taken = gate->Take(std::min(need, listing_bytes));
    spend.left = std::min(listing_bytes, taken.bytes());
  }
  std::vector<ConflictFile> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    Result<std::optional<ConflictFile>> file =
        ReadConflictFile(codec, top, paths[i], file_bytes, counted[i], &spend);
    if (!file.ok()) return file.status();
    if (*file) files.push_back(std::move(**file));
  }
  if (hold != nullptr) *hold = std::move(taken);
  return files;
}

ByteGate& ConflictListingGate() {
  static ByteGate gate(kConflictListingsBytes);
  return gate;
}

Result<Resolved> ResolveConflict(Runner& runner, TextCodec& codec, const ResolveRequest& request) {
  const std::optional<RepoProbe> probe = ProbeRepo(runner, request.folder);
  const std::optional<std::string> top =
      probe ? std::optional<std::string>(probe->top) : std::nullopt;
  if (top && !TopInsideWorkspace(*top, request.workspace)) {
    return Status::PermissionDenied(kRepositoryOutside);
  }
  // Only a file that git counts as unmerged, inside this work tree, is ever
  // rewritten; while an operation is in progress, also a changed file that
  // holds conflict blocks (see ListConflicts).
  const std::optional<std::vector<std::string>> unmerged = UnmergedPaths(runner, request.folder);
  std::vector<std::string> candidates = unmerged.value_or(std::vector<std::string>{});
  std::size_t marked_changes = 0;
  if (top && unmerged) {
    for (std::string& name : MarkedStepFiles(runner, request.folder, *probe)) {
      if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) continue;
      candidates.push_back(std::move(name));
      ++marked_changes;
    }
  }
  std::optional<std::string> target;
  if (top && unmerged && request.file) target = UnmergedFileTarget(*top, *request.file, candidates);
  // The file is rewritten only where the request names it: a name that
  // reaches it through a symbolic link (the file itself or a folder on the
  // way) would have the rewrite land somewhere else.
  if (target && *target != NamedPath(*top, *request.file)) target.reset();
  if (!target) {
    // A file that is there as named, but that git no longer counts (a
    // refused completion staged it, or the user did): saying it is missing
    // would be untrue.
    std::string there;
    if (top && unmerged && request.file && !request.file->empty() &&
        ConfinedJoin(*top, *request.file, &there) && there == NamedPath(*top, *request.file) &&
        IsRegularFile(there)) {
      return Status::NotFound(*request.file + kNoUnresolvedConflict);
    }
    return Status::NotFound("File not found");
  }

  Result<std::string> read = ReadFileUpTo(*target, request.file_bytes);
  if (!read.ok() && read.status().code() == StatusCode::kInvalidArgument) {
    return Status::Error("Cannot read file (larger than " + std::to_string(request.file_bytes) +
                         " bytes)");
  }
  if (!read.ok()) return read.status();
  const std::string bytes = std::move(*read);
  const std::optional<TextCodec::Decoded> decoded = codec.Decode(bytes);
  if (!decoded) return Status::Error("Cannot read file");

  TextShape shape;
  const std::string text = ToEditingText(decoded->text, &shape);
  std::optional<std::string> rewritten;
  if (request.index) rewritten = ResolveConflictBlock(text, *request.index, request.choice);
  if (!rewritten) return Status::NotFound("Conflict block not found");

  const std::string encoded = codec.Encode(FromEditingText(*rewritten, shape), decoded->encoding);
  // A new file renamed over the old one: a link planted at the name
  // meanwhile is replaced, never followed. The file keeps its mode.
  struct stat st;
  const unsigned mode = stat(target->c_str(), &st) == 0 ? st.st_mode : 0644;
  const Status written = ReplaceFileAtomically(*target, encoded, mode);
  if (!written.ok()) return Status::Error("Write failed: " + written.message());
  Resolved resolved;
  resolved.remaining_in_file = ParseConflictMarkers(*rewritten).size();
  // The index is untouched, so git still counts the rewritten file.
  resolved.total_unmerged_files = unmerged->size() + marked_changes;
  return resolved;
}

}  // namespace quillon::git
