// POST /api/git/add, /api/git/commit and /api/git/delete-file.
#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "bindings/git/sync_routes.h"
#include "core/git/url_credentials.h"
#include "core/git/work_tree_entry.h"

namespace quillon::git_bind {
namespace {

// The paths to stage as quoted operands: a list of texts, or one text.
std::string QuotedPaths(py::handle module, py::handle paths) {
  py::list items;
  if (py::isinstance<py::str>(paths)) {
    items.append(paths);
  } else if (py::isinstance<py::list>(paths) || py::isinstance<py::tuple>(paths)) {
    items = py::list(py::reinterpret_borrow<py::object>(paths));
  } else {
    throw py::type_error("paths must be a list of texts");
  }
  std::string joined;
  for (py::handle item : items) {
    if (!joined.empty()) joined += ' ';
    joined += Quote(module, RequireText(item, "each path"));
  }
  return joined;
}

py::object GitAdd(py::handle module) {
  py::object body = ReadBody(module, BodyForm::kTolerant);
  py::object paths = Member(body, "paths", py::list());
  const std::string folder = CallResolveCwd(module);
  const std::string args =
      glue::Truthy(paths) ? "add -- " + QuotedPaths(module, paths) : std::string("add -A");
  const GitCall run = CallGitCmd(module, args, folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["stderr"] = MaskUrlCredentials(run.err);
  return glue::Reply(module, reply);
}

py::object GitCommit(py::handle module) {
  py::object body = ReadBody(module, BodyForm::kTolerant);
  py::object value = Member(body, "message", "");
  if (!glue::Truthy(value)) return ErrorReply(module, "Commit message required", 400);
  const std::string message = RequireText(value, "message");
  const std::string folder = CallResolveCwd(module);
  const GitCall run = CallGitCmd(module, "commit -m " + Quote(module, message), folder);
  if (!run.ok) {
    return ErrorReply(module,
                      FailureText(run, "Commit failed (exit code " + std::to_string(run.code) + ")"),
                      500);
  }
  py::dict reply;
  reply["ok"] = true;
  reply["stdout"] = run.out;
  return glue::Reply(module, reply);
}

// Only "git knows no such tracked path" sends a deletion to the disk. Any
// other failure (a time-out, a locked or broken index) says nothing about
// whether the path is tracked, and deleting it could lose committed work.
bool NothingTracked(const GitCall& test) {
  // ls-files exits 1 only for a path that matched nothing; its message may
  // be in the user's language, so the status alone decides.
  if (test.code == 1) return true;
  // No repository, or no folder at all: nothing can be tracked there.
  return test.code == 128 && (test.err.find("not a git repository") != std::string::npos ||
                              test.err.find("cannot change to") != std::string::npos);
}

py::object GitDeleteFile(py::handle module) {
  py::object body = ReadBody(module, BodyForm::kEmptyAsDict);
  py::object value = Member(body, "filepath", "");
  if (!glue::Truthy(value)) return ErrorReply(module, "File path required", 400);
  const std::string filepath = RequireText(value, "filepath");
  const std::string folder = CallResolveCwd(module);
  std::string target;
  EntryPlace place;
  {
    py::gil_scoped_release unlocked;
    place = LocateEntry(folder, filepath, &target);
  }
  if (place == EntryPlace::kOutside) {
    return ErrorReply(module, "Path is outside the repository: " + filepath, 400);
  }
  if (place == EntryPlace::kGitFolder) {
    return ErrorReply(module, "Refusing to delete inside .git: " + filepath, 400);
  }
  // Literal pathspecs: "*.txt" names the file called that, not every match.
  const std::string operand = Quote(module, filepath);
  const GitCall test =
      CallGitCmd(module, "--literal-pathspecs ls-files --error-unmatch -- " + operand, folder);
  GitCall outcome;
  if (test.ok) {
    outcome = CallGitCmd(module, "--literal-pathspecs rm -f -- " + operand, folder);
  } else if (NothingTracked(test)) {
    std::string error;
    RemoveResult removed;
    {
      py::gil_scoped_release unlocked;
      removed = RemoveEntry(target, &error);
    }
    if (removed == RemoveResult::kMissing) {
      return ErrorReply(module, "File not found: " + filepath, 404);
    }
    if (removed == RemoveResult::kFailed) return ErrorReply(module, error, 500);
    outcome.ok = true;
  } else {
    outcome = test;
  }
  if (!outcome.ok) return ErrorReply(module, FailureText(outcome, "Delete failed"), 500);
  py::dict reply;
  reply["ok"] = true;
  return glue::Reply(module, reply);
}

}  // namespace

void DefineCommitRoutes(py::module_& module) {
  DefineHandler(module, "git_add", GitAdd);
  DefineHandler(module, "git_commit", GitCommit);
  DefineHandler(module, "git_delete_file", GitDeleteFile);
}

}  // namespace quillon::git_bind
