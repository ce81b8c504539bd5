// GET /api/git/diff, POST /api/git/stash, /reset, /restore,
// GET /api/git/commit-diff and POST /api/git/checkout-commit.
//
// No request value reaches git where it could be read as an option: paths
// stand behind "--", revisions behind --end-of-options where git honours it
// (show) and are refused when they begin with a dash where it does not
// (checkout, reset); stash actions and reset modes must be git's own words.
// Git's messages pass through unchanged except for credentials in URLs
// (a partial clone may fetch, and name its remote, on checkout or show).
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <regex>
#include <string>

#include <pybind11/stl.h>

#include "bindings/common/flask_glue.h"
#include "bindings/git/git_module.h"
#include "core/git/git_numstat.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

using glue::Truthy;

constexpr double kCommitDiffTimeout = 30;
constexpr double kCheckoutTimeout = 120;

// The body as the framework decodes it, an empty object in place of a value
// that counts as empty.
py::object BodyOrEmpty(py::handle module) {
  py::object body = glue::JsonBodyStrict(module);
  return Truthy(body) ? body : py::dict();
}

std::string Query(py::handle module, const char* name, const char* fallback) {
  return glue::QueryText(module, name).value_or(fallback);
}

std::string Stripped(const std::string& text) {
  return py::str(text).attr("strip")().cast<std::string>();
}

py::object GitDiff(py::handle module) {
  std::string staged = Query(module, "staged", "false");
  for (char& c : staged) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> path = glue::QueryText(module, "file");
  if (!path) path = glue::QueryText(module, "filepath");
  const std::string folder = CallResolveCwd(module);
  std::string args = staged == "true" ? "-c core.quotePath=false diff --cached"
                                      : "-c core.quotePath=false diff";
  if (path && !path->empty()) args += " -- " + Quote(module, py::str(*path));
  const GitCall run = CallGitCmd(module, args, folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["diff"] = run.out;
  reply["stderr"] = MaskUrlCredentials(run.err);
  return glue::Reply(module, reply);
}

// A stash sub-command, optionally followed (for those that take one) by a
// stash entry written "stash@{N}" or "N"; nothing else is passed on.
std::optional<std::string> StashArgs(py::handle action) {
  if (!py::isinstance<py::str>(action)) return std::nullopt;
  const std::vector<std::string> words = action.attr("split")().cast<std::vector<std::string>>();
  if (words.empty() || words.size() > 2) return std::nullopt;
  static const std::array<const char*, 7> kActions = {"push", "list", "clear", "pop",
                                                    "apply", "drop", "show"};
  const bool known = std::find_if(kActions.begin(), kActions.end(), [&](const char* w) {
                       return words[0] == w;
                     }) != kActions.end();
  if (!known) return std::nullopt;
  if (words.size() == 1) return "stash " + words[0];
  const bool takes_entry =
      words[0] == "pop" || words[0] == "apply" || words[0] == "drop" || words[0] == "show";
  static const std::regex kEntry(R"(stash@\{[0-9]{1,9}\}|[0-9]{1,9})");
  if (!takes_entry || !std::regex_match(words[1], kEntry)) return std::nullopt;
  return "stash " + words[0] + " " + words[1];
}

py::object GitStash(py::handle module) {
  py::object action = glue::JsonBodyStrict(module).attr("get")("action", "push");
  const std::optional<std::string> args = StashArgs(action);
  if (!args) {
    return ErrorReply(module,
                      "Unsupported stash action: use push, pop, apply, list, drop, show or clear",
                      400);
  }
  const std::string folder = CallResolveCwd(module);
  const GitCall run = CallGitCmd(module, *args, folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["stdout"] = run.out;
  reply["stderr"] = MaskUrlCredentials(run.err);
  return glue::Reply(module, reply);
}

// git's reset modes, taken bare ("hard") or in git's own option form
// ("--hard").
std::optional<std::string> ResetMode(py::handle mode) {
  if (!py::isinstance<py::str>(mode)) return std::nullopt;
  std::string word = mode.cast<std::string>();
  if (word.rfind("--", 0) == 0) word.erase(0, 2);
  for (const char* known : {"soft", "mixed", "hard", "merge", "keep"}) {
    if (word == known) return word;
  }
  return std::nullopt;
}

py::object GitReset(py::handle module) {
  py::object mode_value = glue::JsonBodyStrict(module).attr("get")("mode", "soft");
  const std::optional<std::string> mode = ResetMode(mode_value);
  if (!mode) {
    return ErrorReply(module, "Unsupported reset mode: use soft, mixed, hard, merge or keep", 400);
  }
  const std::string folder = CallResolveCwd(module);
  const GitCall run = CallGitCmd(module, "reset --" + *mode + " HEAD", folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["stderr"] = MaskUrlCredentials(run.err);
  return glue::Reply(module, reply);
}

py::object GitRestore(py::handle module) {
  py::object body = BodyOrEmpty(module);
  py::object filepath = body.attr("get")("filepath", "");
  py::object staged = body.attr("get")("staged", false);
  const std::string folder = CallResolveCwd(module);
  std::string args = "restore";
  if (Truthy(staged)) args += " --staged";
  if (Truthy(filepath)) args += " -- " + Quote(module, filepath);
  const GitCall run = CallGitCmd(module, args, folder);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["stdout"] = run.out;
  reply["stderr"] = MaskUrlCredentials(run.err);
  return glue::Reply(module, reply);
}

py::list FileList(const std::vector<FileChange>& changes) {
  py::list files;
  for (const FileChange& c : changes) {
    py::dict item;
    item["path"] = c.path;
    item["additions"] = c.additions;
    item["deletions"] = c.deletions;
    files.append(item);
  }
  return files;
}

py::object GitCommitDiff(py::handle module) {
  const std::string ref = Stripped(Query(module, "ref", ""));
  const std::string file = Stripped(Query(module, "file", ""));
  if (ref.empty()) return ErrorReply(module, "Commit ref required", 400);
  const std::string folder = CallResolveCwd(module);
  const std::string quoted_ref = Quote(module, py::str(ref));
  if (!file.empty()) {
    const GitCall run = CallGitCmd(
        module,
        "-c core.quotePath=false show --end-of-options " + quoted_ref + " -- " +
            Quote(module, py::str(file)),
        folder, kCommitDiffTimeout);
    py::dict reply;
    reply["file"] = file;
    reply["diff"] = run.ok ? run.out : std::string();
    reply["error"] = run.ok ? py::object(py::none()) : py::object(py::str(MaskUrlCredentials(run.err)));
    return glue::Reply(module, reply);
  }
  // Exact counts and whole paths: --numstat counts added and deleted lines
  // separately, and -z prints every path unshortened and unquoted.
  const GitCall run = CallGitCmd(
      module, "show --numstat -z --format= --end-of-options " + quoted_ref + " --", folder,
      kCommitDiffTimeout);
  py::dict reply;
  reply["ref"] = ref;
  reply["files"] = run.ok ? FileList(ParseNumstat(run.out)) : py::list();
  return glue::Reply(module, reply);
}

py::object GitCheckoutCommit(py::handle module) {
  py::object body = BodyOrEmpty(module);
  py::object ref = body.attr("get")("ref", "");
  py::object filepath = body.attr("get")("filepath", "");
  py::object mode = body.attr("get")("mode", "preview");
  const std::string folder = CallResolveCwd(module);
  if (!Truthy(ref)) return ErrorReply(module, "Commit ref required", 400);
  // checkout and reset read a leading dash as an option whatever precedes
  // it, so such a value is refused rather than passed on.
  if (!py::isinstance<py::str>(ref) || ref.cast<std::string>().front() == '-') {
    return ErrorReply(module, "Invalid commit ref", 400);
  }
  if (Truthy(filepath) && !py::isinstance<py::str>(filepath)) {
    return ErrorReply(module, "Invalid file path", 400);
  }
  const std::string quoted_ref = Quote(module, ref);
  std::string args;
  if (Truthy(filepath)) {
    args = "checkout " + quoted_ref + " -- " + Quote(module, filepath);
  } else if (py::isinstance<py::str>(mode) && mode.cast<std::string>() == "reset-hard") {
    args = "reset --hard " + quoted_ref + " --";
  } else {
    // The trailing "--" makes git take the value as a commit only: a value
    // that happens to name a file must not discard that file's changes.
    args = "checkout " + quoted_ref + " --";
  }
  const GitCall run = CallGitCmd(module, args, folder, kCheckoutTimeout);
  if (!run.ok) {
    return ErrorReply(module, run.err.empty() ? "Operation failed" : MaskUrlCredentials(run.err), 500);
  }
  py::dict reply;
  reply["ok"] = true;
  reply["stdout"] = run.out;
  reply["stderr"] = MaskUrlCredentials(run.err);
  reply["mode"] = mode;
  return glue::Reply(module, reply);
}

}  // namespace

void DefineDiffRoutes(py::module_& module) {
  DefineHandler(module, "git_diff", GitDiff);
  DefineHandler(module, "git_stash", GitStash);
  DefineHandler(module, "git_reset", GitReset);
  DefineHandler(module, "git_restore", GitRestore);
  DefineHandler(module, "git_commit_diff", GitCommitDiff);
  DefineHandler(module, "git_checkout_commit", GitCheckoutCommit);
}

}  // namespace quillon::git_bind
