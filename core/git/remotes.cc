#include "core/git/remotes.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/base/path_contain.h"
#include "core/git/config_file.h"
#include "core/git/url_credentials.h"
#include "core/git/url_rewrites.h"
#include "core/git/workspace_bounds.h"

namespace quillon::git {
namespace {

// The URL without its user information when that holds a secret (a
// password, or the user name of an http or https URL: a token); nullopt
// when it holds none.
std::optional<std::string> WithoutSecret(std::string_view url) {
  const std::optional<GitUrl> parsed = ParseGitUrl(url);
  if (!parsed || !parsed->has_userinfo) return std::nullopt;
  if (!parsed->password && !IsHttpScheme(parsed->scheme)) return std::nullopt;
  return parsed->scheme + "://" + parsed->raw_host + parsed->rest;
}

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

Result<Cloned> CloneRepo(Runner& runner, const CloneRequest& request, const OwnTarget& own_target) {
  if (Status usable = CheckArgumentText("URL", request.url); !usable.ok()) return usable;
  if (Status usable = CheckUrlForGit(request.url); !usable.ok()) return usable;
  const Status too_long =
      Status::InvalidArgument("Target folder path is too long (at most " +
                              std::to_string(kFolderPathBytesLimit - 1) + " bytes)");
  if (request.target.size() >= kFolderPathBytesLimit) return too_long;
  if (Status usable = CheckArgumentText("Target folder path", request.target); !usable.ok())
    return usable;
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
  if (cloned.target.size() >= kFolderPathBytesLimit) return too_long;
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
  if (own_target) {
    if (Status owned = own_target(cloned.target); !owned.ok()) return owned;
  }
  const Args args = {"clone", "--end-of-options", prepared->url, cloned.target};
  const GitResult clone =
      runner.RunWithCredentials(args, request.workspace, kCloneTimeLimit, credentials);
  if (!clone.ok) return Status::Error(MaskUrlCredentials(clone.stderr_text));
  cloned.path = RelativeTo(root, cloned.target);
  // A user name alone stays in origin's URL, as git stores it.
  cloned.had_credentials = UrlCarriesUserInfo(request.url) &&
                           (!HasHttpCredentials(request.url) || HasHttpSecret(request.url));
  return cloned;
}

std::vector<RemoteEntry> ListRemotes(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run({"remote", "-v"}, folder);
  if (!run.ok) return {};
  return ParseRemoteList(run.stdout_text);
}

Result<bool> AddOrUpdateRemote(Runner& runner, const std::string& folder, const std::string& name,
                               const std::string& url, const std::optional<RepoPlace>* place) {
  if (Status usable = CheckArgumentText("Remote name", name); !usable.ok()) return usable;
  if (Status usable = CheckArgumentText("Remote URL", url); !usable.ok()) return usable;
  if (Status usable = CheckUrlForGit(url); !usable.ok()) return usable;
  // A URL git cannot use would only fail every later push and pull.
  if (Result<UrlForGit> usable = PrepareUrl(url); !usable.ok()) return usable.status();
  const GitResult existing = runner.Run({"remote", "get-url", "--end-of-options", name}, folder);
  const bool exists = existing.ok;
  const std::string failed = exists ? "更新远程地址失败: " : "添加远程地址失败: ";
  // git stores the URL without its secret (its command line is readable by
  // every user); the secret is then written into the stored value in the
  // repository's own configuration file, as git writes that file.
  const std::optional<std::string> clean = WithoutSecret(url);
  std::string config;
  if (clean) {
    const std::optional<RepoPlace> found = place ? *place : FindRepoPlace(runner, folder);
    if (!found || found->common_dir.empty()) {
      return Status::Error(failed + "the repository's configuration file was not found");
    }
    config = JoinPath(found->common_dir, "config");
    // The file must take the edit before git changes anything: a file the
    // editor refuses (a link, one git is writing, one past its budget, one
    // it cannot read) would leave a remote without its credentials.
    const Status editable =
        EditConfigFile(config, [](std::string_view text) -> Result<std::optional<std::string>> {
          Result<std::vector<ConfigSection>> parsed = ParseConfigText(text);
          if (!parsed.ok()) return parsed.status();
          return std::optional<std::string>();
        });
    if (!editable.ok()) {
      return Status::Error(
          failed + "the repository's configuration file cannot be edited: " + editable.message());
    }
  }
  const GitResult run = runner.Run(
      {"remote", exists ? "set-url" : "add", "--end-of-options", name, clean.value_or(url)},
      folder);
  if (!run.ok) return Status::Error(failed + MaskUrlCredentials(run.stderr_text));
  if (!clean) return exists;
  const std::string key = "remote." + name + ".url";
  const Status stored =
      EditConfigFile(config, [&](std::string_view text) -> Result<std::optional<std::string>> {
        Result<std::string> edited = ReplaceConfigValue(text, key, *clean, url);
        if (!edited.ok()) return edited.status();
        return std::optional<std::string>(std::move(*edited));
      });
  if (stored.ok()) return exists;
  // Undone: the remote git added goes, an updated one gets its URL back
  // (unless that held a secret of its own, which git would show).
  std::string undone = "nothing was changed";
  if (!exists) {
    // git 2.30's "remote remove" reads no options at all (and so takes a
    // name that begins with a dash as it stands), later ones need the mark.
    GitResult removed = runner.Run({"remote", "remove", "--end-of-options", name}, folder);
    if (!removed.ok && removed.code == 129)
      removed = runner.Run({"remote", "remove", name}, folder);
    if (!removed.ok) undone = "the remote was added without its credentials";
  } else {
    std::string old = existing.stdout_text;
    if (!old.empty() && old.back() == '\n') old.pop_back();
    if (WithoutSecret(old) ||
        !runner.Run({"remote", "set-url", "--end-of-options", name, old}, folder).ok) {
      undone = "the URL was stored without its credentials";
    }
  }
  return Status::Error(failed + undone + ": " + stored.message());
}

}  // namespace quillon::git
