// Shared pieces of the branch, history, commit and push/pull handlers of
// routes.git (the sync_*.cc files).
#ifndef QUILLON_BINDINGS_GIT_SYNC_ROUTES_H_
#define QUILLON_BINDINGS_GIT_SYNC_ROUTES_H_

#include <optional>
#include <string>

#include "bindings/git/git_module.h"

namespace quillon::git_bind {

// The three ways a handler reads its JSON body.
enum class BodyForm {
  kStrict,        // as the framework reads it; a failed reading escapes
  kEmptyAsDict,   // an empty value counts as {}; a failed reading escapes
  kTolerant,      // an empty value or a failed reading counts as {}
};
py::object ReadBody(py::handle module, BodyForm form);

// body.get(name, fallback); a body that is not an object fails the request.
py::object Member(py::handle body, const char* name, py::handle fallback);
py::object Member(py::handle body, const char* name, const char* fallback);

// Git reads a leading "-" as an option where a name is expected; the
// handlers refuse such names with this message.
std::optional<std::string> OptionLikeName(const std::string& name, const char* what);

// The current branch ("rev-parse --abbrev-ref HEAD", trimmed), or "" when
// git cannot tell.
std::string DetectBranch(py::handle module, const std::string& folder);

// The request's branch member when it is set (it must be text), else the
// current branch as DetectBranch finds it ("" when git cannot tell).
std::string RequestedOrCurrentBranch(py::handle module, py::handle value, const std::string& folder);

// The error text of a failed run: stderr, else stdout, trimmed, with
// credentials in URLs masked; `fallback` when both are blank.
std::string FailureText(const GitCall& run, const std::string& fallback);

void DefineInitRoute(py::module_& module);
void DefineHistoryRoutes(py::module_& module);
void DefineCheckoutRoutes(py::module_& module);
void DefineCommitRoutes(py::module_& module);
void DefinePushPullRoutes(py::module_& module);

}  // namespace quillon::git_bind

#endif  // QUILLON_BINDINGS_GIT_SYNC_ROUTES_H_
