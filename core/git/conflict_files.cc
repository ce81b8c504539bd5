#include "core/git/conflict_files.h"

#include <sys/stat.h>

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

// One listed file; nullopt when the path is no regular file inside the
// work tree.
Result<std::optional<ConflictFile>> ReadConflictFile(TextCodec& codec, const std::string& top,
                                                     const std::string& path) {
  std::string full;
  if (!ConfinedJoin(top, path, &full) || !IsRegularFile(full)) {
    return std::optional<ConflictFile>();
  }
  std::string bytes;
  const Status read = ReadWholeFile(full, &bytes);
  if (!read.ok()) return read;
  ConflictFile file;
  file.path = path;
  const std::optional<TextCodec::Decoded> decoded = codec.Decode(bytes);
  if (!decoded) {
    file.unreadable = true;
  } else {
    file.blocks = ParseConflictMarkers(ToEditingText(decoded->text, nullptr));
  }
  return std::optional<ConflictFile>(std::move(file));
}

}  // namespace

Result<std::vector<ConflictFile>> ListConflicts(Runner& runner, TextCodec& codec,
                                                const std::string& folder, const std::string& workspace) {
  // Status names paths from the top of the work tree, whatever the folder.
  const std::string top = WorkTreeTop(runner, folder).value_or(folder);
  if (!TopInsideWorkspace(top, workspace)) return Status::PermissionDenied(kRepositoryOutside);
  // Unmerged paths are always tracked: untracked files need not be walked.
  const GitResult status = runner.Run({"status", "--porcelain", "-z", "-uno"}, folder);
  if (!status.ok) return Status::Error("Failed to get git status");
  const std::vector<std::string> paths = UnmergedFromStatusZ(status.stdout_text);
  std::vector<ConflictFile> files;
  for (const std::string& path : paths) {
    Result<std::optional<ConflictFile>> file = ReadConflictFile(codec, top, path);
    if (!file.ok()) return file.status();
    if (*file) files.push_back(std::move(**file));
  }
  return files;
}

Result<Resolved> ResolveConflict(Runner& runner, TextCodec& codec, const ResolveRequest& request) {
  const std::optional<std::string> top = WorkTreeTop(runner, request.folder);
  if (top && !TopInsideWorkspace(*top, request.workspace)) {
    return Status::PermissionDenied(kRepositoryOutside);
  }
  // Only a file that git counts as unmerged, inside this work tree, is ever
  // rewritten.
  const std::optional<std::vector<std::string>> unmerged = UnmergedPaths(runner, request.folder);
  std::optional<std::string> target;
  if (top && unmerged && request.file) target = UnmergedFileTarget(*top, *request.file, *unmerged);
  // The file is rewritten only where the request names it: a name that
  // reaches it through a symbolic link (the file itself or a folder on the
  // way) would have the rewrite land somewhere else.
  if (target && *target != NamedPath(*top, *request.file)) target.reset();
  if (!target) return Status::NotFound("File not found");

  std::string bytes;
  const Status read = ReadWholeFile(*target, &bytes);
  if (!read.ok()) return read;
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
  resolved.total_unmerged_files = unmerged->size();
  return resolved;
}

}  // namespace quillon::git
