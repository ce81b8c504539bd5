// Where git may act: the checks that keep the git routes inside the
// user's workspace when a request names a folder.
//
// Safety: a folder the request names explicitly is used only when it lies
// inside the workspace; otherwise the request is refused rather than served
// somewhere the caller did not name.
#ifndef QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
#define QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_

#include <string_view>

#include "core/base/status.h"

namespace quillon::git {

// OK for a blank `requested` (none named) or one that, trimmed and joined
// to `workspace`, stays inside it; otherwise invalid argument "Folder is
// outside the workspace: <requested>".
Status CheckRequestedFolder(std::string_view workspace, std::string_view requested);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_WORKSPACE_BOUNDS_H_
