// What the conflict and merge route files of routes.git share.
#ifndef QUILLON_BINDINGS_GIT_CONFLICT_COMMON_H_
#define QUILLON_BINDINGS_GIT_CONFLICT_COMMON_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/git/git_module.h"
#include "core/git/merge_state.h"

namespace quillon::git_bind {

// Text (UTF-8) as a Python str; byte sequences that are not UTF-8, such as
// lone surrogates carried through, pass unchanged ("surrogatepass").
py::str PyText(std::string_view text);

// The top folder of the work tree containing `folder`, or nullopt.
std::optional<std::string> WorkTreeTop(py::handle module, const std::string& folder);

// Which operation is in progress; nullopt when git cannot tell (not a work
// tree, git failed).
std::optional<RepoProbe> ProbeRepo(py::handle module, const std::string& folder);

// The paths git counts as unmerged, relative to the top folder, unescaped.
// nullopt when the listing failed.
std::optional<std::vector<std::string>> UnmergedPaths(py::handle module, const std::string& folder);

py::list TextList(const std::vector<std::string>& items);

// merge-complete, merge-abort, merge-state.
void DefineMergeRoutes(py::module_& module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_CONFLICT_COMMON_H_
