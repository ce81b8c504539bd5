#include "core/git/git_pull.h"

#include <string>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

constexpr std::string_view kAuthPhrases[] = {
    "Authentication failed",
    "could not read Password",
    "Invalid username or token",
    "Invalid username or password",
    "remote: Invalid username",
    "remote: Invalid token",
    "remote: Invalid OAuth",
    "The requested URL returned error: 401",
    "The requested URL returned error: 403",
    "HTTP 401",
    "HTTP 403",
    "fatal: could not read Username",
    "fatal: Authentication failed",
    "Bad credentials",
};

bool Has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

// `text` without git's "hint:" lines: git 2.27 to 2.32 print a hint naming
// "divergent branches" and "rebase" on every pull that names no strategy,
// divergent or not, conflicting or not.
std::string WithoutHints(std::string_view text) {
  std::string kept;
  for (const std::string_view line : text::SplitOn(text, '\n')) {
    if (line.substr(0, 5) == "hint:") continue;
    kept.append(line).push_back('\n');
  }
  return kept;
}

// What git says of the pull itself, from its output without hints
// (WithoutHints): not the lines that name merged files ("CONFLICT
// (content): Merge conflict in rebase.md", "Auto-merging rebase.md"), in
// lower case.
std::string OwnWords(std::string_view told) {
  std::string kept;
  for (const std::string_view line : text::SplitOn(told, '\n')) {
    if (line.substr(0, 8) == "CONFLICT" || line.substr(0, 12) == "Auto-merging") continue;
    kept.append(line).push_back('\n');
  }
  return text::AsciiLower(kept);
}

}  // namespace

bool IsAuthFailure(std::string_view stdout_text, std::string_view stderr_text) {
  const std::string combined = std::string(stdout_text) + std::string(stderr_text);
  for (std::string_view phrase : kAuthPhrases) {
    if (Has(combined, phrase)) return true;
  }
  return false;
}

PullFlags ReadPullOutput(bool ok, std::string_view stdout_text, std::string_view stderr_text) {
  const std::string out = std::string(stdout_text) + std::string(stderr_text);
  const std::string lower = text::AsciiLower(out);
  PullFlags flags;
  flags.has_conflicts = !ok && (Has(out, "CONFLICT") || Has(out, "Merge conflict"));
  const std::string told = WithoutHints(out);
  flags.needs_reconcile = Has(told, "Need to specify how to reconcile divergent branches") ||
                          Has(text::AsciiLower(told), "divergent branches");
  flags.no_remote = Has(out, "No remote") || Has(lower, "no upstream") ||
                    Has(out, "There is no tracking information") ||
                    Has(out, "does not appear to be a git repository");
  flags.already_up_to_date = Has(out, "Already up to date") || Has(out, "Already up-to-date");
  // A rebase that stops says "Rebasing (1/1)" and "could not apply <commit>"
  // (the merge backend) or "git rebase --continue" outside a hint (the
  // apply backend); a merge says none of that.
  const std::string own = OwnWords(told);
  flags.rebase_conflict =
      !ok && Has(lower, "conflict") && (Has(own, "rebas") || Has(own, "could not apply"));
  flags.unrelated_histories = Has(out, "unrelated histories");
  if (flags.rebase_conflict) flags.has_conflicts = true;
  return flags;
}

bool HasUnmergedEntry(std::string_view porcelain) {
  for (const std::string_view line : text::SplitOn(text::StripCSpace(porcelain), '\n')) {
    if (line.size() < 2) continue;
    const std::string_view pair = line.substr(0, 2);
    if (pair == "UU" || pair == "AA" || pair == "DU" || pair == "UD") return true;
  }
  return false;
}

}  // namespace quillon::git
