// Where a push, pull or clone connects, and how git is kept from ever
// starting a helper with credentials on its command line: git's own
// url.<base>.insteadOf and url.<base>.pushInsteadOf rewriting, read from the
// configuration and applied the way git applies it, so that every URL git
// would reach with user information in it (stored in a remote, or written
// into a URL by a rule the user set by hand) is mapped to the same URL
// without it, and the credential travels beside the command line.
//
// Safety: the rules that map a URL holding credentials hold those
// credentials themselves, so they go to git only in its private settings
// file (never `-c`); the mapping is checked once more with every rule in
// place, and a URL that would still carry credentials is refused before git
// runs.
#ifndef QUILLON_CORE_GIT_URL_REWRITES_H_
#define QUILLON_CORE_GIT_URL_REWRITES_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/git/git_remote.h"
#include "core/git/git_runner.h"

namespace quillon::git {

// One url.<base>.insteadOf (or .pushInsteadOf) value: a URL that starts
// with `prefix` is read as `base` followed by the rest.
struct UrlRewrite {
  std::string base;
  std::string prefix;
  bool push = false;
};

// What a push, pull or clone reads of the configuration about where it
// connects, from one listing.
struct RemoteSettings {
  std::vector<RemoteUrlSetting> urls;  // remote.<name>.url and .pushurl, in order
  std::vector<UrlRewrite> rewrites;    // in the order git reads them
  struct BranchRemote {
    std::string branch;
    bool push = false;  // branch.<name>.pushRemote rather than .remote
    std::string remote;
  };
  std::vector<BranchRemote> branch_remotes;
  std::string push_default;  // remote.pushDefault
};

// The git arguments of that listing (NUL-separated records), and its reader.
Args RemoteSettingsArgs();
RemoteSettings ParseRemoteSettings(std::string_view output);

// `url` as git rewrites it: the rule (of the fetch or the push kind) whose
// prefix is the longest start of `url` wins, the first one read on a tie;
// *matched says whether any did.
std::string RewriteUrl(const std::vector<UrlRewrite>& rules, std::string_view url, bool push,
                       bool* matched = nullptr);

// The remote a push or pull without one goes to, for the current branch
// `branch` ("" when detached): its pushRemote, remote.pushDefault or its
// remote for a push, its remote for a pull; "origin" otherwise.
std::string DefaultRemote(const RemoteSettings& settings, std::string_view branch, bool push);

// What git connects to for `remote` (a configured remote's name, or a URL
// or path given in its place): its first URL when fetching, every push URL
// when pushing, after rewriting.
std::vector<std::string> RemoteTargets(const RemoteSettings& settings, std::string_view remote,
                                       bool push);

// The text of the refusal below.
inline constexpr char kRuleWritesCredentials[] =
    "A url.<base>.insteadOf rule of your git configuration writes credentials into the URL ";

// How one push, pull or clone reaches `remote` without credentials on any
// command line: the credentials to hand git (`own`, the one the request's
// own URL carried, else one for each URL git connects to that carries one
// after rewriting, OneCredentialPerUrl) and the rules that map every URL
// git would reach with credentials to the same URL without them. The host git connects to, for
// messages ("" when unknown). Invalid argument for a URL whose credentials git cannot use; an error
// (kRuleWritesCredentials, the URL masked) when no rule can win over the user's own (it names the
// very same URL).
struct ConnectPlan {
  Credentials credentials;
  std::string host;
};
Result<ConnectPlan> PlanConnection(const RemoteSettings& settings, std::string_view remote,
                                   const std::optional<HttpCredential>& own, bool push);

// The credentials of the URLs one git run connects to, one per URL: a
// repeated one once; where two accounts share an origin (scheme, host and
// port), each answers for its own repository's path only (path_scoped).
// Invalid argument when two accounts name the very same repository.
Result<std::vector<HttpCredential>> OneCredentialPerUrl(std::vector<HttpCredential> found);

// The host named by a URL or an scp-like address ("" for a local path).
std::string UrlHost(std::string_view url);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_URL_REWRITES_H_
