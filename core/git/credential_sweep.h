// Finding stale GitHub credentials that git would use instead of asking the
// credential helper: URL rewrite rules whose base URL carries a token, and
// lines of git's plain-text credential store.
//
// Safety: only a credential is ever chosen for removal. A URL is read as
// git reads it (ParseGitUrl), and it is a GitHub credential only when its
// scheme is http or https, its host is one of GitHub's (letter case aside)
// and its user information holds a password or a user name that is a
// GitHub token: the usual "use SSH for GitHub" rules (scp-like or ssh
// addresses), a user name alone and hosts that merely begin like GitHub's
// are never touched.
#ifndef QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_
#define QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon::git {

// GitHub's web host.
inline constexpr char kGithubWebHost[] = "github.com";

// True for a user name that is a GitHub token: one of GitHub's token
// prefixes (ghp_, gho_, ghu_, ghs_, ghr_, github_pat_) followed by more, or
// the 40 hexadecimal digits of an older personal access token.
bool IsGithubToken(std::string_view user);

// True for a user name that is a token of some host rather than a person's
// name: IsGithubToken, GitLab's "glpat-" tokens, and any name of at least
// 32 letters and digits only, holding both (an Azure DevOps personal access
// token is 52); a '-', '_' or '.' marks a person's or organisation's
// name. Such a name is a secret: it never goes onto git's command line.
bool LooksLikeToken(std::string_view user);

// True when `url` carries a credential for one of `hosts` (lower case, a
// port where one is named) as git reads it: an http or https URL (any
// letter case; also as the address of a "<transport>::<address>") whose
// host, in lower case, is one of `hosts`, with no port or the scheme's
// default one (443 for https, 80 for http; leading zeros read as libcurl
// reads them), or with the port a host of `hosts` names; and whose user
// information holds a non-empty password or a user name that
// IsGithubToken. These are the hosts the installed credential helper
// answers for (host/scripts/git-credential-quillon.py), so a URL the sweep
// strips still authenticates.
bool UrlHoldsGithubCredential(std::string_view url, const std::vector<std::string>& hosts);

// True when `key` (as git lists it: "url.<base>.insteadof" or
// ".pushinsteadof") is a rewrite rule whose base URL holds such a credential.
bool IsStaleGithubRule(std::string_view key, const std::vector<std::string>& hosts);

// The keys of `git config --get-regexp` output ("KEY VALUE" per line) that
// IsStaleGithubRule, in order, once per listed line. Lines without a value
// are skipped; only the key is tested.
std::vector<std::string> StaleRuleKeys(std::string_view listing,
                                       const std::vector<std::string>& hosts);

// `text` without the lines git's credential store would read as a GitHub
// credential (UrlHoldsGithubCredential). Lines end at a line feed, as git
// reads the store (a CR before it belongs to the line end; a lone CR is
// part of the line); kept lines keep their bytes. *removed counts the lines
// dropped; `dropped`, when given, receives them without their line ends.
std::string DropCredentialLines(std::string_view text, const std::vector<std::string>& hosts,
                                int* removed, std::vector<std::string>* dropped = nullptr);

// The most of git's credential store that is read: a larger store is
// left as it is, with an error "larger than N bytes: '<path>'".
inline constexpr std::size_t kCredentialStoreBytes = std::size_t{4} << 20;

struct CredentialFileSweep {
  Status status;
  int removed = 0;                   // lines dropped from the file
  std::vector<std::string> dropped;  // those lines, without their line ends
};

// Keeps what the file held and what it is about to hold (for the user to
// put the dropped lines back); a failure leaves the file as it is.
using KeepEdit = std::function<Status(std::string_view before, std::string_view after)>;

// Drops the GitHub credential lines of the file at `path`. A missing file
// is no error and nothing is written when no line matches; otherwise the
// new content is written beside it, `keep` is called, and only when it
// succeeds does that replace the file (mode 0600; a symbolic link is
// followed and stays a link): a write that fails (a full disk, a file size
// limit) is never kept.
// Lines are bytes: one that is not UTF-8 is kept as it is. A store past
// kCredentialStoreBytes, or no regular file, is an error and left alone.
CredentialFileSweep SweepCredentialFile(const std::string& path,
                                        const std::vector<std::string>& hosts,
                                        const KeepEdit& keep);

// The configuration files git reads for the repository whose work tree
// holds the entry `dot_git` (a ".git" folder, or a "gitdir: <folder>" file):
// its git folder's "config" and "config.worktree", and the common folder's
// "config" where a "commondir" names one; a HEAD that is neither a regular
// file nor a link (git opens it to tell a git folder); a pointer file
// ("commondir", the ".git" file) when it is no regular file or too large to
// read here; `dot_git` alone when it is neither a folder nor a regular file,
// or a link into /proc. Pointer files are read as git reads them: only
// their trailing line ends dropped. Only for a look before git runs: git
// remains the reader of its own configuration.
std::vector<std::string> RepositoryConfigFiles(const std::string& dot_git);

// The first of `files`, and of the files they include (include.path and
// every includeIf.<condition>.path, whatever the condition, followed as git
// follows them: "~/" from `home`, "~user/" from that user's home, a
// relative path from the including file's folder, at most 10 levels, each
// once), that git would wait on or that cannot be looked at from here: one
// that exists but is no regular file (a FIFO, a device other than the null
// device, which git reads as empty, a socket, a folder); one whose path passes through /proc by any
// spelling or link (git resolves /proc/self in its own process); a "%(prefix)/" include; a file too
// large or one this reading cannot parse; the 65th file (git follows every include). nullopt when
// there is none. Never waits: a file is looked at with lstat and stat and read without blocking.
std::optional<std::string> FirstIrregularConfigFile(const std::vector<std::string>& files,
                                                    const std::string& home);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_
