// The bridge's private folder (~/.quillon/mirel) and the small files in it.
// They hold the agent's secret signing key and the owner's account id, so
// the folder is kept at mode 0700 and every file is written at mode 0600
// into a temporary file and renamed into place: no other user can read
// them even for an instant, a reader never sees half a file, and a link
// planted at a file's name is replaced, never followed.
#ifndef QUILLON_CORE_BRIDGE_PRIVATE_STORE_H_
#define QUILLON_CORE_BRIDGE_PRIVATE_STORE_H_

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::bridge {

// Creates `folder` (and missing parents, each at 0700) and makes sure it is
// a real folder of ours at mode 0700: a folder we own with wider bits is
// narrowed; a link or a non-folder in its place is refused.
Status EnsurePrivateFolder(const std::string& folder);

// True when `folder` is a real folder (not a link) owned by us with mode
// 0700, as EnsurePrivateFolder leaves it.
bool IsPrivateFolder(const std::string& folder);

// Writes `bytes` to `folder`/`name` atomically at mode 0600, after
// EnsurePrivateFolder(folder). `name` must be a plain file name.
Status WritePrivateFile(const std::string& folder, std::string_view name, std::string_view bytes);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_PRIVATE_STORE_H_
