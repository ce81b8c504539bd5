// POST /api/git/checkout (switch branches) and POST /api/git/branch-track
// (set a branch's upstream).
//
// Safety: names are checked by the core before git runs; git's messages
// are passed on with credentials in URLs masked.
#include "bindings/git/git_module.h"
#include "core/git/checkout.h"
#include "core/git/url_credentials.h"

namespace quillon::git_bind {
namespace {

// A member taken when truthy, where it must be text; "" otherwise.
std::string TruthyText(glue::RequestReader& in, const char* name) {
  if (!in.Truthy(name)) return std::string();
  std::optional<std::string> text = in.OptText(name);
  return text.value_or("");
}

}  // namespace

py::object GitCheckout(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module, /*object_required=*/true);
  const std::string branch = TruthyText(in, "branch");
  if (!in.ok()) return Rejected(module, in);
  if (branch.empty()) {
    return glue::StatusReply(module, Status::InvalidArgument("Branch name required"));
  }
  std::string folder;
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &folder, &turn)) return *refused;
  const Result<git::GitResult> run = RunFlow(
      module, [&](git::Runner& runner) { return git::CheckoutBranch(runner, folder, branch); });
  if (!run.ok()) return glue::StatusReply(module, run.status());
  py::dict reply;
  reply["ok"] = true;
  return glue::Reply(module, reply);
}

py::object GitBranchTrack(py::handle module) {
  glue::RequestReader in = glue::RequestReader::Body(module);
  git::TrackRequest request;
  request.branch = TruthyText(in, "branch");
  if (in.Has("remote")) {
    std::optional<std::string> remote = in.OptText("remote");
    if (!remote) in.Fail("remote must be text");
    request.remote = remote.value_or("");
  }
  if (!in.ok()) return Rejected(module, in);
  WriteTurn turn;
  if (std::optional<py::object> refused = WriteFolder(module, &request.folder, &turn))
    return *refused;
  const Result<git::GitResult> run =
      RunFlow(module, [&](git::Runner& runner) { return git::TrackBranch(runner, request); });
  if (!run.ok()) return glue::StatusReply(module, run.status());
  py::dict reply;
  if (!run->ok) {
    // git's refusal is an answer here (200): the panel shows it beside the branch.
    reply["ok"] = false;
    reply["error"] = git::MaskUrlCredentials(run->stderr_text);
    reply["stdout"] = git::MaskUrlCredentials(run->stdout_text);
  } else {
    reply["ok"] = true;
    reply["stdout"] = run->stdout_text;
    reply["stderr"] = git::MaskUrlCredentials(run->stderr_text);
  }
  return glue::Reply(module, reply);
}

}  // namespace quillon::git_bind
