// One entry (file, folder or link) of a working tree named by a request:
// where it is, confined to the tree and kept out of git's own folder, and
// removing it from disk without following links out of the tree.
#ifndef QUILLON_CORE_GIT_WORK_TREE_ENTRY_H_
#define QUILLON_CORE_GIT_WORK_TREE_ENTRY_H_

#include <string>
#include <string_view>

namespace quillon::git {

enum class EntryPlace {
  kInside,     // below the folder, outside any ".git" folder
  kOutside,    // the folder itself, or anything not below it
  kGitFolder,  // inside a ".git" folder (repository data)
};

// Locates `rel` (relative to `folder`, or absolute) as an entry of `folder`.
// The folders leading to the entry are made canonical; the entry's own name
// is kept, so a symbolic link names the link, not its target. On kInside,
// *path holds the entry's absolute path.
EntryPlace LocateEntry(std::string_view folder, std::string_view rel, std::string* path);

enum class RemoveResult { kRemoved, kMissing, kFailed };

// Removes the entry at `path`: a folder with all its content, a file or a
// link (the link itself). Links inside a removed folder are not followed.
// On kFailed, *error says why.
RemoveResult RemoveEntry(const std::string& path, std::string* error);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORK_TREE_ENTRY_H_
