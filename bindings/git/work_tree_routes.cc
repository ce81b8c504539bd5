// GET /api/git/diff, POST /api/git/stash, /reset, /restore,
// GET /api/git/commit-diff and POST /api/git/checkout-commit.
//
// Safety: the arguments are chosen by the core (work_tree_commands.h,
// checkout.h), which keeps every request value from being read as an
// option; a value too long for a command line is refused (400) before git
// runs; git's messages pass through unchanged except for credentials in
// URLs (a partial clone may fetch, and name its remote, on checkout or
// show).
#include <pybind11/stl.h>

#include "bindings/git/git_module.h"
#include "core/git/checkout.h"
#include "core/git/url_credentials.h"
#include "core/git/work_tree_commands.h"

namespace quillon::git_bind {
namespace {

using glue::Truthy;

// Python's str.strip() of a query value ("" when absent).
std::string StrippedQuery(glue::RequestReader& in, const char* name) {
  const std::string text = in.Text(name);
  return py::str(PyText(text)).attr("strip")().cast<std::string>();
}

py::object OutcomeReply(py::handle module, const git::GitResult& run, bool with_stdout) {
  py::dict reply;
  reply["ok"] = run.ok;
  if (with_stdout) reply["stdout"] = run.stdout_text;
  reply["stderr"] = git::MaskUrlCredentials(run.stderr_text);
  return glue::Reply(module, reply);
}

py::list FileList(const std::vector<git::FileChange>& changes) {
  py::list files;
  for (const git::FileChange& c : changes) {
    py::dict item;
    item["path"] = c.path;
    item["additions"] = c.additions;
    item["deletions"] = c.deletions;
    files.append(item);
  }
  return files;
}

}  // namespace

py::object GitDiff(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Query(module);
  std::string staged = in.Text("staged", "false");
  for (char& c : staged) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string path = in.Has("file") ? in.PathText("file") : in.PathText("filepath");
  if (!in.ok()) return Rejected(module, in);
  if (Status usable = git::CheckArgumentText("File path", path); !usable.ok())
    return glue::StatusReply(module, usable);
  std::string folder;
  RequestPlace request;
  if (std::optional<py::object> refused =
          WorkFolder(module, &folder, RepoCheck::kHere, nullptr, &request))
    return *refused;
  const git::GitResult run = RunFlow(
      module,
      [&](git::Runner& runner) {
        return git::DiffWorkTree(runner, folder, staged == "true", path);
      },
      Access::kReadOnly, &request);
  py::dict reply;
  reply["ok"] = run.ok;
  reply["diff"] = run.stdout_text;
  reply["stderr"] = git::MaskUrlCredentials(run.stderr_text);
  return glue::Reply(module, reply);
}

py::object GitStash(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!in.ok()) return Rejected(module, in);
  py::object action = in.Has("action") ? in.Raw("action") : py::object(py::str("push"));
  std::optional<git::Args> args;
  bool reads_only = false;
  if (glue::Utf8(action)) {
    const std::vector<std::string> words = action.attr("split")().cast<std::vector<std::string>>();
    args = git::StashArgs(words);
    reads_only = !words.empty() && (words[0] == "list" || words[0] == "show");
  }
  if (!args) {
    return glue::StatusReply(
        module, Status::InvalidArgument(
                    "Unsupported stash action: use push, pop, apply, list, drop, show or clear"));
  }
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  // A list or a show only reads: it runs as every read does (the read
  // guard, no hooks or monitor, the FIFO look, the memory limit).
  const git::GitResult run = RunFlow(
      module, [&](git::Runner& runner) { return runner.Run(*args, folder); },
      reads_only ? Access::kReadOnly : Access::kMayWrite);
  return OutcomeReply(module, run, true);
}

py::object GitReset(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  if (!in.ok()) return Rejected(module, in);
  std::optional<std::string> mode;
  if (!in.Has("mode")) {
    mode = "soft";
  } else if (std::optional<std::string> word = glue::Utf8(in.Raw("mode"))) {
    mode = git::ResetMode(*word);
  }
  if (!mode)
    return glue::StatusReply(
        module,
        Status::InvalidArgument("Unsupported reset mode: use soft, mixed, hard, merge or keep"));
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  const git::GitResult run =
      RunFlow(module, [&](git::Runner& runner) { return git::ResetToHead(runner, folder, *mode); });
  return OutcomeReply(module, run, false);
}

py::object GitRestore(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  const std::string filepath = in.Truthy("filepath") ? in.PathText("filepath") : std::string();
  const bool staged = in.Truthy("staged");
  if (!in.ok()) return Rejected(module, in);
  if (Status usable = git::CheckArgumentText("File path", filepath); !usable.ok())
    return glue::StatusReply(module, usable);
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  const git::GitResult run = RunFlow(module, [&](git::Runner& runner) {
    return git::RestorePath(runner, folder, staged, filepath);
  });
  return OutcomeReply(module, run, true);
}

py::object GitCommitDiff(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Query(module);
  const std::string ref = StrippedQuery(in, "ref");
  const std::string file = StrippedQuery(in, "file");
  in.PathFits("file", file);
  if (!in.ok()) return Rejected(module, in);
  if (ref.empty()) return glue::StatusReply(module, Status::InvalidArgument("Commit ref required"));
  for (const auto& [what, text] : {std::pair{"Commit ref", &ref}, std::pair{"File path", &file}}) {
    if (Status usable = git::CheckArgumentText(what, *text); !usable.ok())
      return glue::StatusReply(module, usable);
  }
  std::string folder;
  RequestPlace request;
  if (std::optional<py::object> refused =
          WorkFolder(module, &folder, RepoCheck::kHere, nullptr, &request))
    return *refused;
  py::dict reply;
  if (!file.empty()) {
    const git::GitResult run = RunFlow(
        module, [&](git::Runner& runner) { return git::ShowCommitFile(runner, folder, ref, file); },
        Access::kReadOnly, &request);
    reply["file"] = file;
    reply["diff"] = run.ok ? run.stdout_text : std::string();
    reply["error"] = run.ok ? py::object(py::none())
                            : py::object(py::str(git::MaskUrlCredentials(run.stderr_text)));
    return glue::Reply(module, reply);
  }
  const std::optional<std::vector<git::FileChange>> files = RunFlow(
      module, [&](git::Runner& runner) { return git::ShowCommitFiles(runner, folder, ref); },
      Access::kReadOnly, &request);
  reply["ref"] = ref;
  reply["files"] = files ? FileList(*files) : py::list();
  return glue::Reply(module, reply);
}

py::object GitCheckoutCommit(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  if (!in.ok()) return Rejected(module, in);
  git::CommitCheckoutRequest request;
  const bool has_ref = in.Truthy("ref");
  const std::optional<std::string> ref = glue::Utf8(in.Raw("ref"));
  const bool has_file = in.Truthy("filepath");
  const std::optional<std::string> filepath = glue::Utf8(in.Raw("filepath"));
  py::object mode = in.Has("mode") ? in.Raw("mode") : py::object(py::str("preview"));
  if (!has_ref) return glue::StatusReply(module, Status::InvalidArgument("Commit ref required"));
  if (!ref) return glue::StatusReply(module, Status::InvalidArgument("Invalid commit ref"));
  if (has_file && !filepath) {
    return glue::StatusReply(module, Status::InvalidArgument("Invalid file path"));
  }
  if (has_file && !in.PathFits("filepath", *filepath)) return Rejected(module, in);
  request.ref = *ref;
  if (has_file) request.filepath = *filepath;
  if (glue::Utf8(mode) == "reset-hard") request.mode = git::CheckoutMode::kResetHard;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &request.folder, &turn))
    return *refused;
  const Result<git::GitResult> run =
      RunFlow(module, [&](git::Runner& runner) { return git::CheckoutCommit(runner, request); });
  if (!run.ok()) return glue::StatusReply(module, run.status());
  py::dict reply;
  reply["ok"] = true;
  reply["stdout"] = run->stdout_text;
  reply["stderr"] = git::MaskUrlCredentials(run->stderr_text);
  reply["mode"] = mode;
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
