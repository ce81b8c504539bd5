#include "core/git/repo_queries.h"
#include "core/base/strings.h"

#include "core/base/path_contain.h"
#include "core/git/url_credentials.h"

namespace quillon::git {

std::string CurrentBranch(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run({"rev-parse", "--abbrev-ref", "HEAD"}, folder);
  return run.ok ? std::string(text::StripCSpace(run.stdout_text)) : std::string();
}

std::optional<std::string> WorkTreeTop(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run({"rev-parse", "--show-toplevel"}, folder);
  if (!run.ok) return std::nullopt;
  std::string top = run.stdout_text;
  if (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty()) return std::nullopt;
  return top;
}

std::optional<RepoProbe> ProbeRepo(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run(RepoProbeArgs(), folder);
  if (!run.ok) return std::nullopt;
  return ReadRepoProbe(run.stdout_text, folder);
}

std::optional<std::vector<std::string>> UnmergedPaths(Runner& runner, const std::string& folder) {
  const GitResult run = runner.Run({"diff", "--name-only", "--diff-filter=U", "-z"}, folder);
  if (!run.ok) return std::nullopt;
  return NulSeparatedNames(run.stdout_text);
}

std::optional<std::string> OptionLikeName(const std::string& name, const char* what) {
  if (name.empty() || name.front() != '-') return std::nullopt;
  return std::string("Invalid ") + what + " name: " + name;
}

std::string FailureText(const GitResult& run, const std::string& fallback) {
  const std::string& chosen = !run.stderr_text.empty() ? run.stderr_text : run.stdout_text;
  const std::string_view trimmed = text::StripCSpace(chosen);
  return trimmed.empty() ? fallback : MaskUrlCredentials(trimmed);
}

}  // namespace quillon::git
