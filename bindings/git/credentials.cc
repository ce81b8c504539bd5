// URL-token functions and the stale GitHub credential sweep. None of them
// raises for a repository or file it cannot use: each step prints one "[git] "
// line and the function answers with its count. No line shows any part of a
// credential, and no git command line holds one: a rule whose name is a
// token is removed from its file here (core/git/config_file.h), never named
// to git. What a sweep removes is kept, as the command that puts it back
// (KeepRemoved), for the user to undo it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/host_config.h"
#include "bindings/common/python_gate.h"
#include "bindings/common/text.h"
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

// GitHub's web host and the configured one (GITHUB_WEB_URL), in lower
// case: the hosts whose credentials the sweeps remove.
std::vector<std::string> GithubHosts(py::handle module) {
  std::vector<std::string> hosts = {git::kGithubWebHost};
  py::object configured = py::getattr(module, "GITHUB_WEB_URL", py::none());
  if (py::isinstance<py::str>(configured)) {
    if (const auto url = git::ParseGitUrl(configured.cast<std::string>());
        url && !url->host.empty())
      hosts.push_back(text::AsciiLower(url->host));
  }
  return hosts;
}

// The files git reads at global scope, as git names them in a listing:
// $GIT_CONFIG_GLOBAL where set (git 2.32 and later read only that one),
// else ~/.gitconfig and $XDG_CONFIG_HOME/git/config (~/.config/git/config).
std::vector<std::string> GlobalConfigFiles() {
  std::vector<std::string> files;
  const char* named = std::getenv("GIT_CONFIG_GLOBAL");
  if (named && *named) files.emplace_back(named);
  const char* home = std::getenv("HOME");
  const std::string home_dir = home ? home : "";
  if (!home_dir.empty()) files.push_back(JoinPath(home_dir, ".gitconfig"));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    files.push_back(JoinPath(xdg, "git/config"));
  } else if (!home_dir.empty()) {
    files.push_back(JoinPath(home_dir, ".config/git/config"));
  }
  return files;
}

}  // namespace

std::string IrregularConfigFile(const std::string& folder, bool global) {
  // The environment is read with the GIL; the look at the files (stat, small
  // reads, a "~user/" include's user looked up, perhaps over the network)
  // runs without it.
  std::vector<std::string> user_files;
  if (global) {
    user_files = GlobalConfigFiles();
    const char* nosystem = std::getenv("GIT_CONFIG_NOSYSTEM");
    const std::string off = nosystem ? text::AsciiLower(nosystem) : std::string();
    if (off.empty() || off == "0" || off == "false" || off == "no" || off == "off") {
      const char* system = std::getenv("GIT_CONFIG_SYSTEM");
      user_files.emplace_back(system && *system ? system : "/etc/gitconfig");
    }
  }
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  return glue::WithoutGil([&] {
    std::vector<std::string> files;
    if (!folder.empty()) files = git::RepositoryConfigFiles(JoinPath(folder, ".git"));
    files.insert(files.end(), user_files.begin(), user_files.end());
    return git::FirstIrregularConfigFile(files, home).value_or("");
  });
}

std::string IrregularConfigWarning(const std::string& file) {
  return file + " is not a regular file (git would wait on it), so a token may remain";
}

namespace {

// What a listing's origins are read against.
struct ListingBase {
  // The folder git worked in, against which --show-origin names a file by
  // a relative path: the top of the work tree holding `folder` (the git
  // folder of a bare repository), else `folder` itself.
  std::string base;
  std::string local_file;  // the file git's --local writes ("" outside a repository)
  // The repository git found lies inside the workspace (and was not taken
  // for a bare one by standing in its git folder), as the routes require.
  bool inside = false;
  bool at_folder = false;  // its work tree's top is `folder` itself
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
    found.inside = git::PlaceInside(*place, WorkspaceRoot(module)) &&
                   !git::FoundAsBareRepository(*place, folder);
    found.at_folder = !place->top.empty() && RealPath(place->top) == RealPath(folder);
  }
  return found;
}

// The files git reads a GitHub credential of the remote `name` from, as
// git names them (a relative one against the listing's base).
std::vector<std::string> FilesHoldingToken(py::handle module, py::handle folder,
                                           const ListingBase& place, const std::string& name,
                                           const std::vector<std::string>& hosts) {
  std::vector<std::string> files;
  for (const char* variable : {"url", "pushurl"}) {
    const GitCall values = Git(
        module, {"config", "-z", "--show-origin", "--get-all", "remote." + name + "." + variable},
        folder);
    if (!values.ok) continue;
    const std::vector<std::string_view> pieces = text::SplitOn(values.out, '\0');
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
      if (!git::UrlHoldsGithubCredential(pieces[i + 1], hosts)) continue;
      std::string file = git::OriginFile(pieces[i]);
      if (file.empty()) file = std::string(pieces[i]);
      if (file.front() != '/') file = JoinPath(place.base, file);
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
  }
  return files;
}

int StripEmbeddedTokens(py::handle module, py::object project_dir) {
  int fixed = 0;
  try {
    py::object os = py::module_::import("os");
    py::object folder = os.attr("fspath")(project_dir);
    if (const std::string bad = IrregularConfigFile(FsPath(folder), true); !bad.empty()) {
      Say("[git] warning: could not strip the tokens from the remotes of " +
          glue::Utf8ReplacingSurrogates(py::str(project_dir)) + ": " + IrregularConfigWarning(bad));
      return 0;
    }
    const GitCall listing = Git(module, {"remote"}, folder);
    if (!listing.ok || text::StripCSpace(listing.out).empty()) return 0;
    const std::string base =
        glue::Utf8ReplacingSurrogates(os.attr("path").attr("basename")(folder));
    const std::string folder_path = FsPath(folder);
    const std::vector<std::string> hosts = GithubHosts(module);
    std::string_view rest = text::StripCSpace(listing.out);
    std::optional<ListingBase> place;
    std::optional<Keeper> keeper;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string name(text::StripCSpace(rest.substr(0, eol)));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (name.empty()) continue;
      // Every URL as the repository stores it, each url and pushurl value
      // (git pushes to them all): "remote get-url" would answer them
      // rewritten by the user's insteadOf rules, and storing that would
      // repoint the remote. Only a GitHub credential goes: a user name
      // alone, another host's password and ssh addresses are the user's own.
      std::vector<std::pair<std::string, std::string>> tokened;  // (key, stored)
      for (const char* variable : {"url", "pushurl"}) {
        const std::string key = "remote." + name + "." + variable;
        const GitCall values = Git(module, {"config", "-z", "--get-all", key}, folder);
        if (!values.ok) continue;
        for (const std::string_view value : text::SplitOn(values.out, '\0')) {
          if (git::UrlHoldsGithubCredential(value, hosts)) tokened.emplace_back(key, value);
        }
      }
      if (tokened.empty()) continue;
      // The values are replaced where they stand in the repository's own
      // file: "remote set-url" refuses a remote with several URLs.
      if (!place) place = FindListingBase(module, folder, folder_path);
      if (place->local_file.empty() || !place->inside) continue;
      if (!keeper) keeper = OpenKeeper();
      // Kept once the new file is whole: what cannot be put back is not
      // removed, and what could not be written is not kept.
      KeptEdit kept(*keeper, place->local_file);
      const Status replaced = glue::WithoutGil([&] {
        Status edited = git::EditConfigFile(
            place->local_file,
            [&](std::string_view text) -> Result<std::optional<std::string>> {
              std::string edited(text);
              for (const auto& [key, stored] : tokened) {
                Result<std::string> replaced =
                    git::ReplaceConfigValue(edited, key, stored, git::UrlWithoutUserInfo(stored));
                if (!replaced.ok()) return replaced.status();
                edited = std::move(*replaced);
              }
              return std::optional<std::string>(std::move(edited));
            },
            git::ConfigLink::kRefuse, kept.Hook());
        kept.Settle(edited);
        return edited;
      });
      // git itself says whether a token is left, and in which file: one
      // this reading of the file did not find, one in an included file,
      // one a failed write (a full disk, a file size limit, another git
      // writing it, a link) left where it was.
      const std::vector<std::string> holding =
          FilesHoldingToken(module, folder, *place, name, hosts);
      if (!holding.empty()) {
        const std::string why = !kept.not_kept().ok() ? NotKept(kept.not_kept())
                                : !replaced.ok()      ? replaced.message()
                                                      : std::string("git still reads it there");
        std::string files;
        for (const std::string& file : holding) files += (files.empty() ? "" : ", ") + file;
        Say("[git] warning: the remote " + name + " of " + base + " still holds a token in " +
            files + " (" + why + ")");
        continue;
      }
      if (!replaced.ok()) continue;
      ++fixed;
      Say("[git] stripped embedded token from " + name + " in " + base);
    }
  } catch (py::error_already_set& e) {
    Say("[git] warning: could not strip the tokens from the remotes of " +
        glue::Utf8ReplacingSurrogates(py::str(project_dir)) + ": " + ErrorText(e));
  } catch (const std::exception& e) {
    Say("[git] warning: could not strip the tokens from the remotes of " +
        glue::Utf8ReplacingSurrogates(py::str(project_dir)) + ": " + e.what());
  }
  return fixed;
}

// The files named in an "included file" warning while OncePerFileWarnings
// lives; null otherwise (every call warns). Used with the GIL held.
std::set<std::string>* warned_files = nullptr;

// False when `file` was named already (under another spelling too).
bool FirstWarningAbout(const std::string& file) {
  if (warned_files == nullptr) return true;
  const std::string real = RealPath(file);
  return warned_files->insert(real.empty() ? file : real).second;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first = {};
  struct stat second = {};
  return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Removes the rules whose base URLs hold GitHub credentials, from the
// repository configuration of `cwd` (label "local") and from every file
// git reads at global scope (label "--global"). The keys hold the token,
// so git is never asked to remove them (that would put the token on its
// command line): git lists every rule it reads there, with its scope and
// the file it lives in (included files too), and the repository's own
// file and the user's global files are edited here; a rule in any other
// file stays, and a line names that file.
int SweepInsteadOfRules(py::handle module, py::handle cwd) {
  int cleaned = 0;
  try {
    const std::string folder = glue::Truthy(cwd) ? FsPath(cwd) : WorkspaceRoot(module);
    if (const std::string bad =
            IrregularConfigFile(glue::Truthy(cwd) ? folder : std::string(), true);
        !bad.empty()) {
      Say("[git] warning: could not remove stale insteadOf rules for " + folder + ": " +
          IrregularConfigWarning(bad));
      return 0;
    }
    const std::vector<std::string> hosts = GithubHosts(module);
    const GitCall listing = Git(
        module,
        {"config", "-z", "--show-scope", "--show-origin", "--includes", "--get-regexp", "^url\\."},
        cwd);
    if (!listing.ok || listing.out.empty()) return 0;
    // The keys that carry a credential, by the file they live in: the
    // repository's first, then the global ones, each in the order listed.
    struct Group {
      bool global = false;
      std::string file;
      std::vector<std::string> keys;
    };
    std::vector<Group> groups;
    const std::vector<git::OriginEntry> entries = git::ParseScopedOriginListing(listing.out);
    for (const bool global : {false, true}) {
      for (const git::OriginEntry& entry : entries) {
        if (entry.scope != (global ? "global" : "local")) continue;
        if (!git::IsStaleGithubRule(entry.key, hosts)) continue;
        const std::string file = git::OriginFile(entry.origin);
        if (file.empty()) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& group) {
          return group.global == global && group.file == file;
        });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{global, file, {}});
        if (std::find(it->keys.begin(), it->keys.end(), entry.key) == it->keys.end())
          it->keys.push_back(entry.key);
      }
    }
    std::optional<ListingBase> base;
    std::optional<Keeper> keeper;
    const std::vector<std::string> global_files = GlobalConfigFiles();
    for (const Group& group : groups) {
      const char* label = group.global ? "--global" : "local";
      if (!base) base = FindListingBase(module, cwd, folder);
      const std::string path =
          group.file.front() == '/' ? group.file : JoinPath(base->base, group.file);
      const std::string where =
          std::string("[git] warning: could not remove stale insteadOf rules (") + label +
          ") from " + path + ", which still holds a token: ";
      if (!group.global) {
        // A repository outside the workspace is never edited (the routes
        // refuse it too); one inside only in the file --local writes.
        if (!base->inside) continue;
        if (!SameFile(path, base->local_file)) {
          if (FirstWarningAbout(path)) Say(where + "an included file, not edited");
          continue;
        }
      } else {
        // As git names it, or the same file by another spelling of its
        // path (a HOME with a trailing slash).
        const std::string real = RealPath(path);
        const bool own =
            std::any_of(global_files.begin(), global_files.end(), [&](const std::string& f) {
              return f == path || (!real.empty() && RealPath(f) == real);
            });
        if (!own) {
          if (FirstWarningAbout(path)) Say(where + "an included file, not edited");
          continue;
        }
      }
      if (!keeper) keeper = OpenKeeper();
      std::vector<git::DroppedKey> dropped;
      // Kept once the new file is whole: what cannot be put back is not
      // removed, and what could not be written is not kept.
      KeptEdit kept(*keeper, path);
      const Status edited = glue::WithoutGil([&] {
        Status done = git::EditConfigFile(
            path,
            [&](std::string_view text) -> Result<std::optional<std::string>> {
              Result<git::DroppedVariables> result = git::DropConfigVariables(text, group.keys);
              if (!result.ok()) return result.status();
              if (result->dropped.empty()) return std::optional<std::string>();
              dropped = std::move(result->dropped);
              return std::optional<std::string>(std::move(result->text));
            },
            // The user's own global file may be a link (dotfiles); git
            // edits what it leads to. Inside a repository a link may lead
            // anywhere: refused.
            group.global ? git::ConfigLink::kFollow : git::ConfigLink::kRefuse, kept.Hook());
        kept.Settle(done);
        return done;
      });
      if (!edited.ok()) {
        Say(where + edited.message());
        continue;
      }
      if (dropped.size() < group.keys.size()) {
        // Git read a rule there that this reading of the file did not.
        Say(where + std::to_string(group.keys.size() - dropped.size()) +
            " rule(s) git lists there were not found in it");
      }
      for (const git::DroppedKey& key : dropped) {
        ++cleaned;
        py::object shown = py::str(git::MaskUrlCredentials(key.key))[py::slice(0, 35, 1)];
        Say(std::string("[git] removed stale insteadOf rule (") + label +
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

void SweepCredentialStore(py::handle module) {
  try {
    const std::string path = py::module_::import("os")
                                 .attr("path")
                                 .attr("expanduser")("~/.git-credentials")
                                 .cast<std::string>();
    const std::vector<std::string> hosts = GithubHosts(module);
    const Keeper keeper = OpenKeeper();
    KeptEdit kept(keeper, path);
    const git::CredentialFileSweep sweep = glue::WithoutGil([&] {
      git::CredentialFileSweep done = git::SweepCredentialFile(path, hosts, kept.Hook());
      kept.Settle(done.status);
      return done;
    });
    if (!sweep.status.ok()) {
      Say("[git] warning: could not clear ~/.git-credentials (a token may remain there): " +
          sweep.status.message());
    } else if (sweep.removed > 0) {
      Say("[git] cleared " + std::to_string(sweep.removed) +
          " stale github credential(s) from ~/.git-credentials");
    }
  } catch (py::error_already_set& e) {
    Say("[git] warning: could not clear ~/.git-credentials (a token may remain there): " +
        ErrorText(e));
  } catch (const std::exception& e) {
    Say(std::string(
            "[git] warning: could not clear ~/.git-credentials (a token may remain there): ") +
        e.what());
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
  SweepCredentialStore(module);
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

OncePerFileWarnings::OncePerFileWarnings() : outermost_(warned_files == nullptr) {
  if (outermost_) warned_files = new std::set<std::string>();
}

OncePerFileWarnings::~OncePerFileWarnings() {
  if (!outermost_) return;
  delete warned_files;
  warned_files = nullptr;
}

bool ClearLocalCredentialOverride(py::handle module, py::object project_dir) {
  std::string folder;
  try {
    folder = FsPath(project_dir);
    if (const std::string bad = IrregularConfigFile(folder, true); !bad.empty()) {
      Say("[git] warning: could not remove the local [credential] section of " + folder + ": " +
          IrregularConfigWarning(bad));
      return false;
    }
    // The repository git finds for the folder, where git found it: one
    // whose work tree is that folder, inside the workspace.
    const ListingBase place = FindListingBase(module, glue::ConfigStr(folder), folder);
    if (place.local_file.empty() || !place.at_folder || !place.inside) return false;
    const Keeper keeper = OpenKeeper();
    std::vector<git::DroppedKey> dropped;
    // Kept once the new file is whole: what cannot be put back is not
    // removed, and what could not be written is not kept.
    KeptEdit kept(keeper, place.local_file);
    const Status edited = glue::WithoutGil([&] {
      Status done = git::EditConfigFile(
          place.local_file,
          [&](std::string_view text) -> Result<std::optional<std::string>> {
            Result<git::DroppedVariables> result = git::DropConfigSections(text, "credential");
            if (!result.ok()) return result.status();
            if (result->dropped.empty()) return std::optional<std::string>();
            dropped = std::move(result->dropped);
            return std::optional<std::string>(std::move(result->text));
          },
          git::ConfigLink::kRefuse, kept.Hook());
      kept.Settle(done);
      return done;
    });
    if (edited.code() == StatusCode::kNotFound) return false;
    if (edited.code() == StatusCode::kInvalidArgument) {
      // A file the server may not edit (a link): only a section there is
      // worth a line.
      const GitCall section =
          Git(module, {"config", "--local", "--name-only", "--get-regexp", "^credential\\."},
              glue::ConfigStr(folder));
      if (!section.ok || text::StripCSpace(section.out).empty()) return false;
    }
    if (!edited.ok()) throw std::runtime_error(edited.message());
    if (dropped.empty()) return false;
    Say("[git] removed local [credential] override in " +
        glue::Utf8ReplacingSurrogates(
            py::module_::import("os").attr("path").attr("basename")(glue::ConfigStr(folder))));
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    Say("[git] warning: could not remove the local [credential] section of " + folder + ": " +
        ErrorText(e));
  } catch (const std::exception& e) {
    Say("[git] warning: could not remove the local [credential] section of " + folder + ": " +
        e.what());
  }
  return false;
}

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
