// Which folder a request works in: a folder the request names (only inside
// the workspace), else the open project's folder, else the workspace root.
#ifndef QUILLON_CORE_BASE_WORK_FOLDER_H_
#define QUILLON_CORE_BASE_WORK_FOLDER_H_

#include <string>

namespace quillon {

struct WorkFolderRequest {
  std::string base;       // the workspace root as configured
  std::string requested;  // the request's folder; empty for none
  std::string project;    // the open project; empty for none
};

// The requested folder is trimmed and joined to the base; it is used, in
// canonical form, when it stays inside the workspace. The project folder is
// used, canonical, when it exists as a folder inside the workspace.
// Otherwise the base is returned exactly as configured.
std::string ResolveWorkFolder(const WorkFolderRequest& request);

// ResolveWorkFolder for a caller that already holds `root`, the base's
// canonical form (RealPath's answer): only the requested folder and the
// project are resolved, from the root on.
std::string ResolveWorkFolderBelow(const std::string& root, const WorkFolderRequest& request);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_WORK_FOLDER_H_
