// GET /api/git/status: branch plus staged, changed and untracked entries.
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "core/git/git_status.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

py::list EntryList(const std::vector<StatusEntry>& entries, const char* status) {
  py::list list;
  for (const StatusEntry& e : entries) {
    py::dict item;
    item["path"] = e.path;
    item["status"] = status;
    if (e.change) item["change"] = std::string(1, e.change);
    list.append(item);
  }
  return list;
}

py::object GitStatus(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  // A folder outside any work tree gets a normal reply with empty lists and not_a_repo set, so the
  // client can tell it apart from a failed status run, which gets 500.
  if (!CallGitCmd(module, "rev-parse --is-inside-work-tree", folder).ok) {
    py::dict reply;
    reply["branch"] = "";
    reply["changed"] = py::list();
    reply["staged"] = py::list();
    reply["untracked"] = py::list();
    reply["not_a_repo"] = true;
    reply["error"] = "Not a git repository";
    return glue::Reply(module, reply);
  }
  // core.quotePath=false keeps non-ASCII paths as they are instead of escaping them, and -b adds
  // the branch header from which ParseStatus fills report.branch.
  const GitCall run = CallGitCmd(module, "-c core.quotePath=false status --porcelain -b", folder);
  if (!run.ok) {
    py::dict reply;
    // The error text passes through MaskUrlCredentials before it is sent, as the git errors of the
    // other routes do.
    reply["error"] = MaskUrlCredentials(run.err);
    return glue::Reply(module, reply, 500);
  }
  const StatusReport report = ParseStatus(run.out);
  py::dict reply;
  reply["branch"] = report.branch;
  // Each entry becomes a dict with its path and this label; "change" is added only when the
  // entry's change character is nonzero.
  reply["changed"] = EntryList(report.changed, "modified");
  reply["staged"] = EntryList(report.staged, "staged");
  reply["untracked"] = EntryList(report.untracked, "untracked");
  return glue::Reply(module, reply);
}

}  // namespace

void DefineStatusRoutes(py::module_& module) { DefineHandler(module, "git_status", GitStatus); }

}  // namespace quillon::git_bind
