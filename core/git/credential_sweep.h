// Finding stale GitHub credentials that git would use instead of asking the
// credential helper: URL rewrite rules whose key carries a token, and lines
// of git's plain-text credential store.
#ifndef QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_
#define QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace quillon::git {

// "@" and GitHub's web host: a credential for GitHub inside a URL.
inline constexpr char kGithubCredentialMarker[] = "@github.com";

// The keys of `git config --get-regexp` output ("KEY VALUE" per line) that
// hold `marker`, in order, once per listed line. Lines without a value are
// skipped; only the key is tested.
std::vector<std::string> StaleRuleKeys(std::string_view listing, std::string_view marker);

// `text` without the lines that hold `marker`; lines keep their own ends
// (LF, CR LF or CR) and bytes. *removed counts the lines dropped; `dropped`,
// when given, receives them without their line ends.
std::string DropLinesWith(std::string_view text, std::string_view marker, int* removed,
                          std::vector<std::string>* dropped = nullptr);

struct CredentialFileSweep {
  Status status;
  int removed = 0;                   // lines dropped from the file
  std::vector<std::string> dropped;  // those lines, without their line ends
};

// Drops the lines of the file at `path` that hold `marker`. A missing file
// is no error and nothing is written when no line matches; otherwise the
// file is replaced atomically with mode 0600 (a symbolic link is followed
// and stays a link). Lines are bytes: one that is not UTF-8 is kept as it is.
CredentialFileSweep SweepCredentialFile(const std::string& path, std::string_view marker);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_CREDENTIAL_SWEEP_H_
