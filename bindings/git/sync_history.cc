// GET /api/git/log (a page of history) and GET /api/git/branch (local and
// remote-tracking branches).
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/git/git_branch.h"
#include "core/git/git_log.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

// Log and branch share this error shape: an empty list under the given key plus the error text,
// sent with the default status rather than a failure code.
py::object FailureList(py::handle module, const char* list_name, const std::string& error) {
  py::dict reply;
  reply[list_name] = py::list();
  reply["error"] = error;
  return glue::Reply(module, reply);
}

py::object GitLog(py::handle module) {
  // ParseLogPage turns the raw query texts into numbers, which std::to_string writes back, so the
  // query text itself never reaches the command line. count=20 and offset=40 give "log -n 20
  // --skip 40" followed by kLogFormatOptions.
  const LogPage page =
      ParseLogPage(glue::QueryText(module, "count"), glue::QueryText(module, "offset"));
  const std::string folder = CallResolveCwd(module);
  const std::string args = "log -n " + std::to_string(page.count) + " --skip " +
                           std::to_string(page.offset) + " " + kLogFormatOptions;
  const GitCall run = CallGitCmd(module, args, folder);
  if (!run.ok) return FailureList(module, "commits", MaskUrlCredentials(run.err));
  std::vector<CommitEntry> entries;
  {
    // Parsing touches only C++ strings, so the GIL is released and other Python threads can run
    // meanwhile.
    py::gil_scoped_release unlocked;
    entries = ParseLog(run.out);
  }
  py::list commits;
  for (const CommitEntry& e : entries) {
    py::dict item;
    item["hash"] = e.hash;
    item["full_hash"] = e.full_hash;
    item["author"] = e.author;
    item["email"] = e.email;
    item["date"] = e.date;
    item["timestamp"] = e.timestamp;
    item["message"] = e.message;
    commits.append(item);
  }
  py::dict reply;
  reply["commits"] = commits;
  reply["offset"] = page.offset;
  // This is the number of commits actually returned, which is below page.count when history runs
  // out; offset plus count is where the next page starts.
  reply["count"] = entries.size();
  return glue::Reply(module, reply);
}

py::object GitBranch(py::handle module) {
  const std::string folder = CallResolveCwd(module);
  // Colour stays off even when the user's configuration asks for it always.
  const GitCall run = CallGitCmd(module, "branch -a --no-color", folder);
  if (!run.ok) return FailureList(module, "branches", MaskUrlCredentials(run.err));
  // current comes from ParseBranches next to the list, and each branch also carries its own active
  // flag.
  const BranchList list = ParseBranches(run.out);
  py::list branches;
  for (const BranchEntry& e : list.branches) {
    py::dict item;
    item["name"] = e.name;
    item["active"] = e.active;
    branches.append(item);
  }
  py::dict reply;
  reply["branches"] = branches;
  reply["current"] = list.current;
  return glue::Reply(module, reply);
}

}  // namespace

void DefineHistoryRoutes(py::module_& module) {
  DefineHandler(module, "git_log", GitLog);
  DefineHandler(module, "git_branch", GitBranch);
}

}  // namespace quillon::git_bind
