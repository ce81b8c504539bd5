// The branch, history, staging, commit and push/pull routes of routes.git,
// and the helpers their handlers share.
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/base/path_contain.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {

py::object ReadBody(py::handle module, BodyForm form) {
  py::object body;
  if (form == BodyForm::kTolerant) {
    try {
      body = glue::JsonBodyStrict(module);
    } catch (py::error_already_set&) {
      return py::dict();
    }
  } else {
    body = glue::JsonBodyStrict(module);
  }
  if (form != BodyForm::kStrict && !glue::Truthy(body)) return py::dict();
  return body;
}

py::object Member(py::handle body, const char* name, py::handle fallback) {
  if (!py::isinstance<py::dict>(body)) {
    throw py::type_error("the request body must be a JSON object");
  }
  py::dict dict = py::reinterpret_borrow<py::dict>(body);
  if (dict.contains(name)) return dict[name];
  return py::reinterpret_borrow<py::object>(fallback);
}

py::object Member(py::handle body, const char* name, const char* fallback) {
  return Member(body, name, py::str(fallback));
}

std::optional<std::string> OptionLikeName(const std::string& name, const char* what) {
  if (name.empty() || name.front() != '-') return std::nullopt;
  return std::string("Invalid ") + what + " name: " + name;
}

std::string DetectBranch(py::handle module, const std::string& folder) {
  const GitCall run = CallGitCmd(module, "rev-parse --abbrev-ref HEAD", folder);
  return run.ok ? std::string(TrimBlanks(run.out)) : std::string();
}

std::string RequestedOrCurrentBranch(py::handle module, py::handle value, const std::string& folder) {
  return glue::Truthy(value) ? RequireText(value, "branch") : DetectBranch(module, folder);
}

std::string FailureText(const GitCall& run, const std::string& fallback) {
  const std::string& chosen = !run.err.empty() ? run.err : run.out;
  const std::string_view trimmed = TrimBlanks(chosen);
  return trimmed.empty() ? fallback : MaskUrlCredentials(trimmed);
}

void DefineBranchAndSyncRoutes(py::module_& module) {
  DefineInitRoute(module);
  DefineHistoryRoutes(module);
  DefineCheckoutRoutes(module);
  DefineCommitRoutes(module);
  DefinePushPullRoutes(module);
}

}  // namespace quillon::git_bind
