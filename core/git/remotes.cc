#include "core/git/remotes.h"

#include "core/base/path_contain.h"
#include "core/git/url_credentials.h"
#include "core/git/url_rewrites.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {
namespace {

// `target` relative to `root`; both canonical, `target` inside `root`.
std::string RelativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

std::string NameFromUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const size_t slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".git") == 0)
    name.resize(name.size() - 4);
  return name;
}

Result<Cloned> CloneRepo(Runner& runner, const CloneRequest& request) {
  const std::string rel = request.target.empty() ? NameFromUrl(request.url) : request.target;
  const std::string root = RealPath(request.workspace);
  Cloned cloned;
  if (!ConfinedJoin(request.workspace, rel, &cloned.target)) {
    if (NeedsTooManyLinks(request.workspace, rel)) {
      return Status::InvalidArgument("Target folder path has too many symbolic links");
    }
    return Status::InvalidArgument("Target folder must be inside the workspace");
  }
  // A clone inside a .git folder would plant repository content (hooks,
  // configuration) where git runs it.
  if (HasGitComponent(rel) || HasGitComponent(RelativeTo(root, cloned.target))) {
    return Status::InvalidArgument("Target folder must not be inside a .git folder");
  }
  // git clones the URL without its credentials, so origin never stores
  // them, and gets them beside its command line; so does a credential that
  // a rule of the user's writes into the URL (url_rewrites.h).
  Result<UrlForGit> prepared = PrepareUrl(request.url);
  if (!prepared.ok()) return prepared.status();
  const GitResult listed = runner.Run(RemoteSettingsArgs(), request.workspace);
  const RemoteSettings settings = ParseRemoteSettings(listed.ok ? listed.stdout_text : "");
  Result<ConnectPlan> plan = PlanConnection(settings, prepared->url, prepared->credential, false);
  if (!plan.ok()) return plan.status();
  const Credentials& credentials = plan->credentials;
  const Args args = {"clone", "--end-of-options", prepared->url, cloned.target};
  const GitResult clone =
      credentials.credential || !credentials.url_rules.empty()
          ? runner.RunWithCredentials(args, request.workspace, kCloneTimeLimit, credentials)
          : runner.Run(args, request.workspace, kCloneTimeLimit);
  if (!clone.ok) return Status::Error(MaskUrlCredentials(clone.stderr_text));
  cloned.path = RelativeTo(root, cloned.target);
  cloned.had_credentials = UrlCarriesUserInfo(request.url);
  return cloned;
}

std::vector<RemoteEntry> ListRemotes(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run({"remote", "-v"}, folder);
  if (!run.ok) return {};
  return ParseRemoteList(run.stdout_text);
}

Result<bool> AddOrUpdateRemote(Runner& runner, const std::string& folder, const std::string& name,
                               const std::string& url) {
  // A URL git cannot use would only fail every later push and pull.
  if (Result<UrlForGit> usable = PrepareUrl(url); !usable.ok()) return usable.status();
  const bool exists = runner.Run({"remote", "get-url", "--end-of-options", name}, folder).ok;
  const GitResult run =
      runner.Run({"remote", exists ? "set-url" : "add", "--end-of-options", name, url}, folder);
  if (!run.ok) {
    return Status::Error(std::string(exists ? "更新远程地址失败: " : "添加远程地址失败: ") +
                         MaskUrlCredentials(run.stderr_text));
  }
  return exists;
}

}  // namespace quillon::git
