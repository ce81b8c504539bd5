// URL-token functions and the stale GitHub credential sweep. None of them
// raises for a repository or file it cannot use: each step prints one "[git] "
// line and the function answers with its count. No line shows any part of a
// credential, and no git command line holds one: a rule whose name is a
// token is removed from its file here (core/git/config_file.h), never named
// to git. What a sweep removes is kept, as the command that puts it back
// (KeepRemoved), for the user to undo it.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/python_gate.h"
#include "bindings/git/git_module.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/config_file.h"
#include "core/git/credential_sweep.h"
#include "core/git/url_credentials.h"
#include "core/git/workspace_bounds.h"
#include "core/github/credential_helper.h"
#include "core/proc/subprocess.h"

namespace quillon::git_bind {
namespace {

constexpr double kGitTimeout = 10;
constexpr int kKeychainRuns = 10;
constexpr std::chrono::milliseconds kKeychainTimeout{5000};

// These functions run with the GIL held and report a failing runner
// themselves, so they call the module's git_cmd directly.
struct GitCall {
  bool ok = false;
  std::string out;
};

GitCall Git(py::handle module, const git::Args& args, py::handle cwd) {
  py::object result = module.attr("git_cmd")(Fragment(module, args), py::arg("cwd") = cwd,
                                             py::arg("timeout") = kGitTimeout);
  return GitCall{glue::Truthy(result["ok"]), result["stdout"].cast<std::string>()};
}

// `value` as text; anything else raises TypeError ("<what> must be text,
// not <type>").
std::string RequireText(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(what) + " must be text, not " +
                         py::type::of(value).attr("__name__").cast<std::string>());
  }
  return value.cast<std::string>();
}

py::str StripToken(py::object url) {
  return py::str(git::StripUrlUserInfo(RequireText(url, "url")));
}

py::str InjectToken(py::object url, py::object token) {
  return py::str(git::InjectUrlToken(RequireText(url, "url"), RequireText(token, "token")));
}

// What a listing's origins are read against.
struct ListingBase {
  // The folder git worked in, against which --show-origin names a file by
  // a relative path: the top of the work tree holding `folder` (the git
  // folder of a bare repository), else `folder` itself.
  std::string base;
  std::string local_file;  // the file git's --local writes ("" outside a repository)
};

ListingBase FindListingBase(py::handle module, py::handle cwd, const std::string& folder) {
  const GitCall probe = Git(module, git::RepoPlaceArgs(), cwd);
  git::GitResult run;
  run.ok = probe.ok;
  run.stdout_text = probe.out;
  const std::optional<git::RepoPlace> place = git::ReadRepoPlace(run, folder);
  ListingBase found;
  found.base = folder;
  if (place && !place->git_dir.empty()) {
    found.base = place->top.empty() ? place->git_dir : place->top;
    found.local_file = JoinPath(place->common_dir, "config");
  }
  return found;
}

int StripEmbeddedTokens(py::handle module, py::object project_dir) {
  int fixed = 0;
  try {
    py::object os = py::module_::import("os");
    py::object folder = os.attr("fspath")(project_dir);
    const GitCall listing = Git(module, {"remote"}, folder);
    if (!listing.ok || text::StripCSpace(listing.out).empty()) return 0;
    const std::string base = os.attr("path").attr("basename")(folder).cast<std::string>();
    std::string_view rest = text::StripCSpace(listing.out);
    std::optional<ListingBase> place;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string name(text::StripCSpace(rest.substr(0, eol)));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (name.empty()) continue;
      // The URL as the repository stores it (the first, which git fetches
      // from): "remote get-url" would answer it rewritten by the user's
      // insteadOf rules, and storing that would repoint the remote.
      const GitCall url = Git(module, {"config", "--get-all", "remote." + name + ".url"}, folder);
      if (!url.ok) continue;
      const std::string_view stored =
          text::StripCSpace(std::string_view(url.out).substr(0, url.out.find('\n')));
      const auto match = git::MatchHttpsUserInfo(stored);
      if (!match) continue;
      // The value is replaced where it stands in the repository's own file:
      // "remote set-url" refuses a remote with several URLs.
      if (!place) place = FindListingBase(module, folder, py::str(folder).cast<std::string>());
      if (place->local_file.empty()) continue;
      const std::string clean = match->scheme + match->rest;
      const Status replaced = glue::WithoutGil([&] {
        return git::EditConfigFile(
            place->local_file, [&](std::string_view text) -> Result<std::optional<std::string>> {
              Result<std::string> edited =
                  git::ReplaceConfigValue(text, "remote." + name + ".url", stored, clean);
              if (!edited.ok()) return edited.status();
              return std::optional<std::string>(std::move(*edited));
            });
      });
      if (!replaced.ok()) continue;
      KeepRemoved(
          github::RestoreRemoteUrl(py::str(folder).cast<std::string>(), name, stored, clean));
      ++fixed;
      Say("[git] stripped embedded token from " + name + " in " + base);
    }
  } catch (py::error_already_set& e) {
    Say("[git] warning: _strip_embedded_tokens_from_remotes failed in " +
        py::str(project_dir).cast<std::string>() + ": " + ErrorText(e));
  } catch (const std::exception& e) {
    Say("[git] warning: _strip_embedded_tokens_from_remotes failed in " +
        py::str(project_dir).cast<std::string>() + ": " + e.what());
  }
  return fixed;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first = {};
  struct stat second = {};
  return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Removes the rules whose keys hold GitHub credentials, at the repository
// level of `cwd` (pass 1) and the global one (pass 2). The keys hold the
// token, so git is never asked to remove them (that would put the token on
// its command line): git lists the rules of the one file each level
// writes, with where each lives, and that file is edited here.
int SweepInsteadOfRules(py::handle module, py::handle cwd) {
  struct Pass {
    const char* option;
    const char* label;
    github::ConfigLevel level;
  };
  const Pass passes[] = {{"--local", "local", github::ConfigLevel::kRepository},
                         {"--global", "--global", github::ConfigLevel::kGlobal}};
  int cleaned = 0;
  try {
    const std::string folder =
        glue::Truthy(cwd) ? py::str(cwd).cast<std::string>() : WorkspaceRoot(module);
    std::optional<ListingBase> base;
    for (const Pass& pass : passes) {
      const GitCall listing = Git(
          module, {"config", pass.option, "-z", "--show-origin", "--get-regexp", "^url\\."}, cwd);
      if (!listing.ok || listing.out.empty()) continue;
      // The keys that carry a credential, by the file they live in.
      std::vector<std::pair<std::string, std::vector<std::string>>> by_file;
      for (const git::OriginEntry& entry : git::ParseOriginListing(listing.out)) {
        if (entry.key.find(git::kGithubCredentialMarker) == std::string::npos) continue;
        const std::string file = git::OriginFile(entry.origin);
        if (file.empty()) continue;
        auto it = std::find_if(by_file.begin(), by_file.end(),
                               [&](const auto& group) { return group.first == file; });
        if (it == by_file.end()) it = by_file.insert(by_file.end(), {file, {}});
        if (std::find(it->second.begin(), it->second.end(), entry.key) == it->second.end())
          it->second.push_back(entry.key);
      }
      for (const auto& group : by_file) {
        const std::string& file = group.first;
        const std::vector<std::string>& keys = group.second;
        if (!base) base = FindListingBase(module, cwd, folder);
        const std::string path = file.front() == '/' ? file : JoinPath(base->base, file);
        const std::string where =
            std::string("[git] warning: could not remove stale insteadOf rules (") + pass.label +
            ") from " + path + ": ";
        if (pass.level == github::ConfigLevel::kRepository && !SameFile(path, base->local_file)) {
          Say(where + "not the repository's own configuration file");
          continue;
        }
        std::vector<git::DroppedKey> dropped;
        const Status edited = glue::WithoutGil([&] {
          return git::EditConfigFile(
              path, [&](std::string_view text) -> Result<std::optional<std::string>> {
                Result<git::DroppedVariables> result = git::DropConfigVariables(text, keys);
                if (!result.ok()) return result.status();
                dropped = std::move(result->dropped);
                if (dropped.empty()) return std::optional<std::string>();
                return std::optional<std::string>(std::move(result->text));
              });
        });
        if (!edited.ok()) {
          Say(where + edited.message());
          continue;
        }
        if (dropped.size() < keys.size()) {
          // Git read a rule there that this reading of the file did not.
          Say(where + std::to_string(keys.size() - dropped.size()) +
              " rule(s) git lists there were not found in it");
        }
        for (const git::DroppedKey& key : dropped) {
          std::string restore;
          for (const std::optional<std::string>& value : key.values) {
            if (value && !value->empty())
              restore += github::RestoreConfigValue(
                  pass.level, pass.level == github::ConfigLevel::kGlobal ? "" : folder, key.key,
                  *value);
          }
          if (!restore.empty()) KeepRemoved(restore);
          ++cleaned;
          py::object shown = py::str(git::MaskUrlCredentials(key.key))[py::slice(0, 35, 1)];
          Say(std::string("[git] removed stale insteadOf rule (") + pass.label +
              "): " + shown.cast<std::string>() + "...");
        }
      }
    }
  } catch (py::error_already_set& e) {
    Say("[git] warning: insteadOf sweep failed: " + ErrorText(e));
  } catch (const std::exception& e) {
    Say(std::string("[git] warning: insteadOf sweep failed: ") + e.what());
  }
  return cleaned;
}

void SweepCredentialStore() {
  try {
    const std::string path = py::module_::import("os")
                                 .attr("path")
                                 .attr("expanduser")("~/.git-credentials")
                                 .cast<std::string>();
    const git::CredentialFileSweep sweep = glue::WithoutGil(
        [&] { return git::SweepCredentialFile(path, git::kGithubCredentialMarker); });
    if (!sweep.status.ok()) {
      Say("[git] warning: could not clear ~/.git-credentials: " + sweep.status.message());
    } else if (sweep.removed > 0) {
      KeepRemoved(github::RestoreFileLines(path, sweep.dropped));
      Say("[git] cleared " + std::to_string(sweep.removed) +
          " stale github credential(s) from ~/.git-credentials");
    }
  } catch (py::error_already_set& e) {
    Say("[git] warning: could not clear ~/.git-credentials: " + ErrorText(e));
  } catch (const std::exception& e) {
    Say(std::string("[git] warning: could not clear ~/.git-credentials: ") + e.what());
  }
}

// macOS only: each successful run of `security` deletes one stored
// internet password of GitHub's web host.
int SweepKeychain() {
  int deleted = 0;
  std::string failure;
  for (int run = 0; run < kKeychainRuns; ++run) {
    proc::ProcessSpec spec;
    spec.argv = {"security", "delete-internet-password", "-s", "github.com"};
    spec.timeout = kKeychainTimeout;
    proc::ProcessOutcome outcome;
    {
      glue::GilReleased unlocked;
      outcome = proc::RunProcess(spec);
    }
    if (outcome.kind == proc::ProcessOutcome::Kind::kTimedOut) {
      failure = "security timed out after 5 seconds";
    } else if (outcome.kind == proc::ProcessOutcome::Kind::kSpawnFailed) {
      failure = outcome.error;
    } else if (outcome.code == 0) {
      ++deleted;
      continue;
    }
    break;
  }
  if (!failure.empty()) {
    Say("[git] warning: could not clear macOS Keychain: " + failure);
  } else if (deleted > 0) {
    Say("[git] cleared " + std::to_string(deleted) +
        " stale github credential(s) from macOS Keychain");
  }
  return deleted;
}

int ClearStaleGithubAuthRules(py::handle module, py::object cwd) {
  int cleaned = SweepInsteadOfRules(module, cwd);
  SweepCredentialStore();
  bool darwin = false;
  try {
    darwin = py::module_::import("sys").attr("platform").cast<std::string>() == "darwin";
  } catch (py::error_already_set& e) {
    Say("[git] warning: could not clear macOS Keychain: " + ErrorText(e));
  }
  if (darwin) cleaned += SweepKeychain();
  return cleaned;
}

}  // namespace

void DefineCredentialFunctions(py::module_& module) {
  py::handle m = module;
  module.def("_strip_token_from_url", &StripToken, py::arg("url"));
  module.def("_inject_token_to_url", &InjectToken, py::arg("url"), py::arg("token"));
  module.def(
      "_clear_stale_github_auth_rules",
      [m](py::object cwd) { return ClearStaleGithubAuthRules(m, std::move(cwd)); },
      py::arg("cwd") = py::none());
  // The token is accepted for the callers' sake and deliberately unused: git
  // gets it from the credential helper, never from here.
  module.def(
      "_setup_git_auth",
      [m](py::object cwd, py::object) {
        return m.attr("_clear_stale_github_auth_rules")(py::arg("cwd") = cwd);
      },
      py::arg("cwd"), py::arg("token") = py::none());
  module.def(
      "_strip_embedded_tokens_from_remotes",
      [m](py::object project_dir) { return StripEmbeddedTokens(m, std::move(project_dir)); },
      py::arg("project_dir"));
}

}  // namespace quillon::git_bind
