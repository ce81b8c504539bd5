// Cloning into the workspace and managing a repository's remotes: the
// flows behind POST /api/git/clone, GET /api/git/remote and
// POST /api/git/remote-add.
//
// Safety: every value from the request reaches git after
// --end-of-options, so a URL or remote name that begins with a dash is
// never read as an option (a clone URL "--upload-pack=<command>" would
// otherwise run the command); a clone target must lie inside the workspace;
// credentials typed into a clone URL reach git through its environment,
// never its command line, and are never stored in the remote; those of a
// remote the user adds are stored as sent, written into the repository's
// configuration file rather than given to git on its command line.
#ifndef QUILLON_CORE_GIT_REMOTES_H_
#define QUILLON_CORE_GIT_REMOTES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/git/git_remote.h"
#include "core/git/git_runner.h"

namespace quillon::git {

inline constexpr std::chrono::milliseconds kCloneTimeLimit{300000};

// The folder name git itself would pick: the URL's last piece without
// trailing slashes and without a lower-case ".git" suffix.
std::string NameFromUrl(std::string url);

struct CloneRequest {
  std::string workspace;  // as configured
  std::string url;        // as the user sent it
  std::string target;     // relative to the workspace; "" for NameFromUrl(url)
};

struct Cloned {
  std::string target;            // absolute, canonical
  std::string path;              // relative to the canonical workspace ("." for itself)
  bool had_credentials = false;  // the URL carried user information (kept out of origin)
};

// Called once the clone's canonical target folder is known, before git
// runs: the clone owns that folder until it returns (git removes what it
// made there when it fails). A status other than OK is the clone's answer.
using OwnTarget = std::function<Status(const std::string& target)>;

// Invalid argument "Target folder must be inside the workspace" (or that
// its path has too many links, or is too long to be a folder), for a URL or
// target CheckArgumentText refuses, or for a URL git cannot use; a failed
// clone is a plain error with git's text (credentials masked).
Result<Cloned> CloneRepo(Runner& runner, const CloneRequest& request,
                         const OwnTarget& own_target = nullptr);

// The remotes as "remote -v" lists them; empty when git fails.
std::vector<RemoteEntry> ListRemotes(Runner& runner, const std::string& folder);

// Adds the remote, or points an existing one at `url`, stored as sent.
// Returns whether it existed; a failure is a plain error "添加远程地址失败:
// ..." or "更新远程地址失败: ..." (credentials masked); a URL git cannot use
// (PrepareUrl, CheckUrlForGit), and a name or URL CheckArgumentText
// refuses, are refused before git runs. A secret in the URL's user
// information never reaches git's command line: git stores the URL without
// it, and the stored value is then completed in the configuration file
// (config_file.h). All or nothing: a configuration file that cannot be
// edited so is found before git runs, and should the edit still fail, what
// git stored is undone. `place`, when given, is where git finds the
// repository (asked once already by the caller).
Result<bool> AddOrUpdateRemote(Runner& runner, const std::string& folder, const std::string& name,
                               const std::string& url,
                               const std::optional<RepoPlace>* place = nullptr);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_REMOTES_H_
