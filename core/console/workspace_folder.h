// The workspace root that the configuration update stores: every route
// confines its paths to it, so only an absolute folder path is accepted,
// and the folder is made before the path is stored.
//
// Safety contract: only folders are created (mode 0777 less the umask, as
// the host's own folder creation does); nothing is removed or replaced, and
// a file or a link to a file in the way is an error, not something to work
// around. No Python; callers run it without the interpreter lock.
#ifndef QUILLON_CORE_CONSOLE_WORKSPACE_FOLDER_H_
#define QUILLON_CORE_CONSOLE_WORKSPACE_FOLDER_H_

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::console {

// InvalidArgument unless `path` is absolute and free of NUL bytes.
Status CheckWorkspacePath(std::string_view path);

// The form in which a workspace path is stored: CheckWorkspacePath's
// checks, then repeated "/", "." and ".." segments and a trailing "/"
// removed by the text alone (links stay as written). The root folder is
// refused ("workspace must not be the root folder"): every path of the
// machine would lie inside such a workspace.
Result<std::string> NormalizeWorkspacePath(std::string_view path);

// InvalidArgument when the normalized `path` resolves to the root folder
// through a symbolic link; reads the file system.
Status CheckNotRootFolder(const std::string& path);

// Creates `path` and every missing parent; an existing folder (or link to
// one) is fine. A failure says why in plain words and names the path that
// stopped it: "Not a folder: /a/file", "Permission denied: /root/ws".
Status MakeFolders(const std::string& path);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_WORKSPACE_FOLDER_H_
