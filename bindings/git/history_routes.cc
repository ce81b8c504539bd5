// GET /api/git/status (branch plus staged, changed and untracked entries),
// GET /api/git/log (a page of history) and GET /api/git/branch (local and
// remote-tracking branches).
//
// Safety: read-only (git runs none of the repository's own commands); git's
// messages are passed on with credentials in URLs masked.
#include "bindings/git/git_module.h"
#include "core/git/url_credentials.h"
#include "core/git/work_tree_commands.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git_bind {
namespace {

// Builds one JSON item per entry, tagging each with the caller's status label. "change" is added
// only when the entry's change character is non-zero, so an entry with change 'M' gets "change":
// "M" and one with 0 gets no such key.
py::list EntryList(const std::vector<git::StatusEntry>& entries, const char* status) {
  py::list list;
  for (const git::StatusEntry& e : entries) {
    py::dict item;
    item["path"] = e.path;
    item["status"] = status;
    if (e.change) item["change"] = std::string(1, e.change);
    list.append(item);
  }
  return list;
}

// A failed listing still answers with the usual shape: an empty list under list_name plus "error",
// sent through the ordinary reply rather than an error status.
py::object FailureList(py::handle module, const char* list_name, const std::string& error) {
  py::dict reply;
  reply[list_name] = py::list();
  reply["error"] = error;
  return glue::Reply(module, reply);
}

}  // namespace

py::object GitStatus(py::handle module) {
  std::string folder;
  RequestPlace request;
  // Status confirms where the repository lies from its own run (the route a
  // front end polls runs one git process).
  if (std::optional<py::object> refused =
          WorkFolder(module, &folder, RepoCheck::kByRoute, nullptr, &request))
    return *refused;
  // The read runs read-only and gets the place WorkFolder filled in, so ReadStatus bounds
  // discovery by the same resolved root.
  const git::StatusRead read = RunFlow(
      module, [&](git::Runner& runner) { return git::ReadStatus(runner, folder, request.root); },
      Access::kReadOnly, &request);
  // A repository found outside the workspace is refused before any of git's output is used.
  if (read.outside)
    return glue::StatusReply(module, Status::PermissionDenied(git::kRepositoryOutside));
  py::dict reply;
  // A folder that is not a repository is an ordinary answer rather than an error status: empty
  // fields plus not_a_repo, which a polling front end can show as an empty state.
  if (read.not_a_repo) {
    reply["branch"] = "";
    reply["changed"] = py::list();
    reply["staged"] = py::list();
    reply["untracked"] = py::list();
    reply["not_a_repo"] = true;
    reply["error"] = "Not a git repository";
    return glue::Reply(module, reply);
  }
  // Any other failed run becomes an error status, with credentials in URLs masked in git's stderr.
  if (!read.run.ok) {
    return glue::StatusReply(module, Status::Error(git::MaskUrlCredentials(read.run.stderr_text)));
  }
  reply["branch"] = read.report.branch;
  reply["changed"] = EntryList(read.report.changed, "modified");
  reply["staged"] = EntryList(read.report.staged, "staged");
  reply["untracked"] = EntryList(read.report.untracked, "untracked");
  return glue::Reply(module, reply);
}

py::object GitLog(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Query(module);
  // Count and offset are parsed before the folder is resolved, so a malformed query is rejected at
  // the next line before any git process runs.
  const git::LogPage page = git::ParseLogPage(in.OptText("count"), in.OptText("offset"));
  if (!in.ok()) return Rejected(module, in);
  std::string folder;
  RequestPlace request;
  if (std::optional<py::object> refused =
          WorkFolder(module, &folder, RepoCheck::kHere, nullptr, &request))
    return *refused;
  const git::LogRead read = RunFlow(
      module, [&](git::Runner& runner) { return git::ReadLog(runner, folder, page); },
      Access::kReadOnly, &request);
  // The failure reply keeps the commits list, empty, so a client reading "commits" still finds a
  // list.
  if (!read.run.ok)
    return FailureList(module, "commits", git::MaskUrlCredentials(read.run.stderr_text));
  py::list commits;
  for (const git::CommitEntry& e : read.commits) {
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
  // The number of commits actually returned, which can be smaller than the count asked for; offset
  // echoes the parsed page.
  reply["count"] = read.commits.size();
  return glue::Reply(module, reply);
}

py::object GitBranch(py::handle module) {
  std::string folder;
  RequestPlace request;
  if (std::optional<py::object> refused =
          WorkFolder(module, &folder, RepoCheck::kHere, nullptr, &request))
    return *refused;
  const git::BranchRead read = RunFlow(
      module, [&](git::Runner& runner) { return git::ReadBranches(runner, folder); },
      Access::kReadOnly, &request);
  // Same shape as the log's failure: an empty "branches" list with the masked stderr.
  if (!read.run.ok)
    return FailureList(module, "branches", git::MaskUrlCredentials(read.run.stderr_text));
  py::list branches;
  for (const git::BranchEntry& e : read.list.branches) {
    py::dict item;
    item["name"] = e.name;
    item["active"] = e.active;
    branches.append(item);
  }
  py::dict reply;
  reply["branches"] = branches;
  reply["current"] = read.list.current;
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
