// URL-token functions and the stale GitHub credential sweep. None of them
// raises for a repository or file it cannot use: each step prints one "[git] "
// line and the function answers with its count. No line shows any part of a
// credential. What a sweep removes is kept, as the command that puts it back
// (KeepRemoved), for the user to undo it.
#include <string>

#include "bindings/common/python_gate.h"
#include "bindings/git/git_module.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/git/credential_sweep.h"
#include "core/git/url_credentials.h"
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

int StripEmbeddedTokens(py::handle module, py::object project_dir) {
  int fixed = 0;
  try {
    py::object os = py::module_::import("os");
    py::object folder = os.attr("fspath")(project_dir);
    const GitCall listing = Git(module, {"remote"}, folder);
    if (!listing.ok || text::StripCSpace(listing.out).empty()) return 0;
    const std::string base = os.attr("path").attr("basename")(folder).cast<std::string>();
    std::string_view rest = text::StripCSpace(listing.out);
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string name(text::StripCSpace(rest.substr(0, eol)));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (name.empty()) continue;
      const GitCall url = Git(module, {"remote", "get-url", "--end-of-options", name}, folder);
      if (!url.ok) continue;
      const auto match = git::MatchHttpsUserInfo(text::StripCSpace(url.out));
      if (!match) continue;
      if (!Git(module, {"remote", "set-url", "--end-of-options", name, match->scheme + match->rest},
               folder)
               .ok) {
        continue;
      }
      KeepRemoved(github::RestoreRemoteUrl(py::str(folder).cast<std::string>(), name,
                                           std::string(text::StripCSpace(url.out))));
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

// Pass 1 runs without a scope option (every level git sees from the folder,
// writing the repository's own configuration), pass 2 on the global one.
int SweepInsteadOfRules(py::handle module, py::handle cwd) {
  struct Pass {
    const char* option;
    const char* label;
  };
  const Pass passes[] = {{"", "local"}, {"--global", "--global"}};
  int cleaned = 0;
  try {
    for (const Pass& pass : passes) {
      git::Args config = {"config"};
      if (*pass.option) config.push_back(pass.option);
      git::Args list = config;
      list.insert(list.end(), {"--get-regexp", "^url\\."});
      const GitCall listing = Git(module, list, cwd);
      if (!listing.ok || text::StripCSpace(listing.out).empty()) continue;
      for (const std::string& key : git::StaleRuleKeys(listing.out, git::kGithubCredentialMarker)) {
        // The values the removal takes, from the level it writes to (the
        // repository's own configuration in pass 1), to be kept.
        const GitCall values =
            Git(module, {"config", *pass.option ? pass.option : "--local", "-z", "--get-all", key},
                cwd);
        git::Args unset = config;
        unset.insert(unset.end(), {"--unset-all", key});
        // Counted and reported only when git actually removed it.
        if (!Git(module, unset, cwd).ok) continue;
        const github::ConfigLevel level =
            *pass.option ? github::ConfigLevel::kGlobal : github::ConfigLevel::kRepository;
        const std::string folder = *pass.option        ? std::string()
                                   : glue::Truthy(cwd) ? py::str(cwd).cast<std::string>()
                                                       : WorkspaceRoot(module);
        std::string restore;
        for (const std::string_view value : text::SplitOn(values.out, '\0')) {
          if (!value.empty()) restore += github::RestoreConfigValue(level, folder, key, value);
        }
        if (!restore.empty()) KeepRemoved(restore);
        ++cleaned;
        py::object shown = py::str(git::MaskUrlCredentials(key))[py::slice(0, 35, 1)];
        Say(std::string("[git] removed stale insteadOf rule (") + pass.label +
            "): " + shown.cast<std::string>() + "...");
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
