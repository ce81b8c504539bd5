#include "core/git/git_runner.h"

#include <algorithm>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "core/base/decode.h"
#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/shell_split.h"
#include "core/base/strings.h"
#include "core/git/config_file.h"
#include "core/git/setup_trace.h"
#include "core/git/url_credentials.h"
#include "core/proc/subprocess.h"

namespace quillon::git {

namespace {

bool HasName(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// Replaces the entry of the same name ("NAME=value"), or adds it.
void SetEntry(std::vector<std::string>* env, std::string_view name, const std::string& value) {
  for (std::string& existing : *env) {
    if (HasName(existing, name)) {
      existing = std::string(name) + "=" + value;
      return;
    }
  }
  env->push_back(std::string(name) + "=" + value);
}

std::vector<std::string> EnvironmentFor(const std::string& ceiling) {
  // ":" is git's own "no editor": a continued rebase takes its prepared
  // message instead of starting whatever editor the server's environment
  // names (GIT_EDITOR outranks any -c core.editor on the command line).
  // LC_ALL=C (and no LANGUAGE list) keeps git's messages in English: the
  // routes read them ("did not match", "CONFLICT", "Authentication failed").
  // GIT_OPTIONAL_LOCKS=0 is --no-optional-locks for every child: a status
  // poll no longer writes a refreshed index (taking index.lock under a
  // user's add or commit); commands that must lock still do.
  std::vector<std::string> overrides = {"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:", "LC_ALL=C",
                                        "LANGUAGE=", "GIT_OPTIONAL_LOCKS=0"};
  // ssh never reaches a terminal: every child runs in a session of its
  // own, without one, so a prompt of the user's own ssh command fails at
  // once. Where the user names no ssh command, git runs GIT_SSH, which it
  // ranks below GIT_SSH_COMMAND and below core.sshCommand (global, per
  // repository, included: read by git itself): ssh in batch mode, which
  // fails at once instead of asking (a host key, a passphrase, a password)
  // through a graphical askpass. An ssh command the server was given stays.
  if (getenv("GIT_SSH_COMMAND") == nullptr && getenv("GIT_SSH") == nullptr) {
    if (const std::string program = BatchSshProgram(); !program.empty())
      overrides.push_back("GIT_SSH=" + program);
  }
  if (!ceiling.empty()) overrides.push_back("GIT_CEILING_DIRECTORIES=" + ceiling);
  return proc::EnvironmentWith(overrides);
}

// `text` as a quoted subsection name. git reads a backslash there as
// "the next character as it stands", so only '\\' and '"' are escaped: a
// "\\t" would read back as "t", and a tab is kept as it is.
std::string QuotedSubsection(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string KilledText(int signal_number) {
  const char* name = strsignal(signal_number);
  return "git was killed by signal " + std::to_string(signal_number) +
         (name ? std::string(" (") + name + ")" : std::string()) + "\n";
}

std::vector<ConfigEntry> ServerConfig() { return {{"safe.bareRepository", "explicit"}}; }

std::vector<ConfigEntry> ReadOnlyConfig() {
  // No hook can be found below /dev/null, whatever its name. An empty
  // core.fsmonitor is off on every git: "false" is off from 2.36 only, and
  // older git runs a program of that name as the monitor.
  // A partial clone fetches what a read needs (a diff of a file it has no
  // content of) from its promisor remote, running the repository's own
  // commands on the way: from a folder its remote.<name>.uploadpack, over
  // git:// its core.gitProxy (the first value wins, so no setting here
  // outranks it): neither transport is open to a read. Over ssh git would
  // run its core.sshCommand, which GIT_SSH does not outrank: a read names
  // the ssh itself (a setting on the command line outranks every file),
  // the one the server was given or batch-mode ssh. A GIT_SSH_COMMAND the
  // server was given outranks the setting anyway.
  // A log or show would check each signed commit's signature with the
  // program gpg.program (or gpg.ssh.program, gpg.x509.program) names
  // wherever log.showSignature is set, a repository's own configuration
  // included: no read checks signatures.
  std::vector<ConfigEntry> entries = {{"core.fsmonitor", ""},
                                      {"core.hooksPath", "/dev/null"},
                                      {"log.showSignature", "false"},
                                      {"protocol.file.allow", "never"},
                                      {"protocol.git.allow", "never"}};
  if (getenv("GIT_SSH_COMMAND") == nullptr) {
    const char* given = getenv("GIT_SSH");
    const std::string program = given != nullptr ? std::string(given) : BatchSshProgram();
    entries.push_back({"core.sshCommand", program.empty() ? std::string("ssh -o BatchMode=yes")
                                                          : ShellQuote(program)});
  }
  return entries;
}

std::vector<std::string> ConfigArgs(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> args;
  args.reserve(entries.size() * 2);
  for (const ConfigEntry& entry : entries) {
    args.emplace_back("-c");
    args.push_back(entry.key + "=" + entry.value);
  }
  return args;
}

Result<std::string> ConfigFileText(const std::vector<ConfigEntry>& entries) {
  std::string text;
  for (const ConfigEntry& entry : entries) {
    // section[.subsection].name: the subsection may hold dots (a URL).
    const size_t first = entry.key.find('.');
    const size_t last = entry.key.rfind('.');
    if (first == std::string::npos || first == 0 || last + 1 == entry.key.size() ||
        entry.key.find_first_of("\n\r") != std::string::npos ||
        entry.value.find_first_of("\n\r") != std::string::npos) {
      return Status::InvalidArgument("a setting git cannot read back: " + entry.key);
    }
    const Result<std::string> value = QuoteConfigValue(entry.value);
    if (!value.ok()) return Status::InvalidArgument("a setting git cannot read back: " + entry.key);
    text += "[" + entry.key.substr(0, first);
    if (last != first)
      text +=
          " " + QuotedSubsection(std::string_view(entry.key).substr(first + 1, last - first - 1));
    text += "]\n\t" + entry.key.substr(last + 1) + " = " + *value + "\n";
  }
  return text;
}

std::vector<std::string> GitEnvironment() { return EnvironmentFor(std::string()); }

void ForbidConnections(GitInvocation* invocation) {
  if (invocation->env.empty()) invocation->env = proc::EnvironmentWith({});
  SetEntry(&invocation->env, "GIT_ALLOW_PROTOCOL", "");
}

void AddCredentials(GitInvocation* invocation, const Credentials& credentials) {
  if (invocation->env.empty()) invocation->env = proc::EnvironmentWith({});
  invocation->private_config.insert(invocation->private_config.end(), credentials.url_rules.begin(),
                                    credentials.url_rules.end());
  if (credentials.credentials.empty()) return;
  // The helper reads the request on its standard input and answers "get"
  // with the first credential whose origin (scheme and host, port
  // included), and path where it is scoped, is the one asked for: git asks
  // again, for the new origin, after a redirect, so another host, or the
  // same one over plain http, gets nothing. Variable names are built from
  // digits only; their values are never evaluated.
  static const char kHelper[] =
      "!f() { test \"$1\" = get || exit 0; h=; p=; q=; "
      "while IFS= read -r line; do case \"$line\" in host=*) h=\"${line#host=}\";; "
      "protocol=*) p=\"${line#protocol=}\";; path=*) q=\"${line#path=}\";; esac; done; "
      "i=0; while test \"$i\" -lt \"${QUILLON_GIT_CREDENTIALS:-0}\"; do "
      "eval \"H=\\$QUILLON_GIT_HOST_$i P=\\$QUILLON_GIT_PROTOCOL_$i "
      "S=\\$QUILLON_GIT_SCOPED_$i Q=\\$QUILLON_GIT_PATH_$i\"; "
      "if test \"$h\" = \"$H\" && { test -z \"$P\" || test \"$p\" = \"$P\"; } && "
      "{ test -z \"$S\" || test \"$q\" = \"$Q\"; }; then "
      "eval \"printf 'username=%s\\npassword=%s\\n' \\\"\\$QUILLON_GIT_USERNAME_$i\\\" "
      "\\\"\\$QUILLON_GIT_PASSWORD_$i\\\"\"; exit 0; fi; i=$((i+1)); done; }; f";
  bool scoped = false;
  for (size_t i = 0; i < credentials.credentials.size(); ++i) {
    const HttpCredential& credential = credentials.credentials[i];
    // git takes no empty user name from a helper (it then sends nothing):
    // a password alone goes with a user name in its place, never as a
    // header of its own, which git would send wherever a redirect leads.
    const std::string username = credential.username.empty() && !credential.password.empty()
                                     ? std::string(kPlaceholderUsername)
                                     : credential.username;
    const size_t scheme_end = credential.origin.find("://");
    const std::string n = std::to_string(i);
    SetEntry(&invocation->env, "QUILLON_GIT_HOST_" + n, credential.host);
    SetEntry(&invocation->env, "QUILLON_GIT_PROTOCOL_" + n,
             scheme_end == std::string::npos
                 ? std::string()
                 : text::AsciiLower(credential.origin.substr(0, scheme_end)));
    SetEntry(&invocation->env, "QUILLON_GIT_SCOPED_" + n, credential.path_scoped ? "1" : "");
    SetEntry(&invocation->env, "QUILLON_GIT_PATH_" + n, credential.path);
    SetEntry(&invocation->env, "QUILLON_GIT_USERNAME_" + n, username);
    SetEntry(&invocation->env, "QUILLON_GIT_PASSWORD_" + n, credential.password);
    scoped = scoped || credential.path_scoped;
  }
  SetEntry(&invocation->env, "QUILLON_GIT_CREDENTIALS",
           std::to_string(credentials.credentials.size()));
  // Only the origins our credentials are for lose the user's helpers (an
  // empty value clears the list git gathered so far, for URLs the key
  // matches): none of them is asked for, or stores, our credential, while a
  // second remote of the same run that names a user alone is still answered
  // by the user's own helpers. A credential of no known origin clears them
  // all.
  std::vector<std::string> origins;
  bool unknown_origin = false;
  for (const HttpCredential& credential : credentials.credentials) {
    if (credential.origin.empty()) unknown_origin = true;
    if (std::find(origins.begin(), origins.end(), credential.origin) == origins.end()) {
      origins.push_back(credential.origin);
    }
  }
  if (unknown_origin) {
    invocation->config.push_back({"credential.helper", ""});
    invocation->config.push_back({"credential.helper", kHelper});
  } else {
    for (const std::string& origin : origins) {
      invocation->config.push_back({"credential." + origin + ".helper", ""});
      invocation->config.push_back({"credential." + origin + ".helper", kHelper});
    }
  }
  if (scoped) invocation->config.push_back({"credential.useHttpPath", "true"});
}

std::vector<std::string> GitEnvironment(std::string_view workspace) {
  return GitEnvironmentAtRoot(RealPath(workspace));
}

std::vector<std::string> GitEnvironmentAtRoot(const std::string& root) {
  const size_t slash = root.rfind('/');
  // The root folder has no parent to stop at.
  if (root.size() <= 1 || slash == std::string::npos) return GitEnvironment();
  return EnvironmentFor(slash == 0 ? std::string("/") : root.substr(0, slash));
}

Status CheckArgumentText(std::string_view what, std::string_view text) {
  if (text.size() > kArgumentBytesLimit) {
    return Status::InvalidArgument(std::string(what) + " is too long (at most " +
                                   std::to_string(kArgumentBytesLimit) + " bytes)");
  }
  if (text.find('\0') != std::string_view::npos) {
    return Status::InvalidArgument(std::string(what) + " must not hold a NUL character");
  }
  return Status::OK();
}

namespace {

// A new file only this user can open (mkostemp makes it 0600) at
// `path_template` (ending in XXXXXX), holding `bytes`; removed again when
// the write fails.
Result<std::string> MakePrivateFile(std::string path_template, std::string_view bytes) {
  const int fd = mkostemp(path_template.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return Status::IoError(std::string("cannot make a private file for git: ") + strerror(error),
                           error);
  }
  const int error = WriteAll(fd, bytes);
  close(fd);
  if (error != 0) {
    unlink(path_template.c_str());
    return Status::IoError(std::string("cannot write a private file for git: ") + strerror(error),
                           error);
  }
  return path_template;
}

// $TMPDIR when it is an absolute path, else /tmp.
std::string TempFolder() {
  const char* dir = getenv("TMPDIR");
  return dir && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

Result<ArgumentFile> ArgumentFile::Write(std::string_view kind, std::string_view bytes) {
  // Named after `kind`, in the temporary folder.
  Result<std::string> path =
      MakePrivateFile(TempFolder() + "/quillon-git-" + std::string(kind) + "-XXXXXX", bytes);
  if (!path.ok()) return path.status();
  return ArgumentFile(std::move(*path));
}

namespace {

constexpr char kPrivateFolderName[] = "git-private";
// Longer than any git run of the routes (a clone's five minutes).
constexpr time_t kStaleTempSettingsSeconds = 15 * 60;

Status PrivateFolderError(const std::string& what, int error) {
  return Status::IoError(
      "cannot use the private folder for git's settings (" + what + "): " + strerror(error), error);
}

// OK when `path` is a folder of this user's that nobody else may open.
Status CheckOwnFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return PrivateFolderError(path, errno);
  if (!S_ISDIR(st.st_mode)) return PrivateFolderError(path, ENOTDIR);
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return PrivateFolderError(path, EPERM);
  return Status::OK();
}

// "$HOME/.quillon", or "" when $HOME is not an absolute path.
std::string QuillonHomeFolder() {
  const char* home = getenv("HOME");
  return home != nullptr && home[0] == '/' ? JoinPath(home, ".quillon") : std::string();
}

}  // namespace

Result<std::string> PrivateFolder() {
  const std::string base = QuillonHomeFolder();
  if (base.empty()) return PrivateFolderError("$HOME", ENOENT);
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return PrivateFolderError(base, errno);
  const std::string folder = JoinPath(base, kPrivateFolderName);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return PrivateFolderError(folder, errno);
  if (Status own = CheckOwnFolder(folder); !own.ok()) return own;
  return folder;
}

namespace {

// Named "ssh" so that git takes it for OpenSSH (the options it passes, a
// port among them) without probing it first.
constexpr char kBatchSshFolder[] = "batch-ssh";
constexpr char kBatchSshScript[] =
    "#!/bin/sh\n"
    "# Quillon's ssh for git where no ssh command is configured: the system's\n"
    "# ssh, failing at once where it would ask.\n"
    "exec ssh -o BatchMode=yes \"$@\"\n";

}  // namespace

namespace {

// The batch ssh as written at the first run of this process (for this
// $HOME), so that a run does not look at it again; forgotten when a git
// reports it missing (ForgetMissingBatchSsh), to be written again.
std::mutex batch_ssh_mutex;
std::string batch_ssh_home, batch_ssh_path;

std::string HomeText() {
  const char* home = getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

std::string WriteBatchSshProgram();

}  // namespace

std::string BatchSshProgram() {
  const std::string home = HomeText();
  {
    std::lock_guard<std::mutex> lock(batch_ssh_mutex);
    if (!batch_ssh_path.empty() && batch_ssh_home == home) return batch_ssh_path;
  }
  std::string path = WriteBatchSshProgram();
  std::lock_guard<std::mutex> lock(batch_ssh_mutex);
  if (!path.empty()) {
    batch_ssh_home = home;
    batch_ssh_path = path;
  }
  return path;
}

void ForgetMissingBatchSsh(std::string_view git_errors) {
  std::lock_guard<std::mutex> lock(batch_ssh_mutex);
  if (!batch_ssh_path.empty() && git_errors.find(batch_ssh_path) != std::string_view::npos)
    batch_ssh_path.clear();
}

namespace {

std::string WriteBatchSshProgram() {
  const Result<std::string> folder = PrivateFolder();
  if (!folder.ok()) return std::string();
  const std::string own = JoinPath(*folder, kBatchSshFolder);
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  if (!CheckOwnFolder(own).ok()) return std::string();
  std::string path = JoinPath(own, "ssh");
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 0777) == 0700) {
    const Result<std::string> held = ReadFileUpTo(path, sizeof kBatchSshScript);
    if (held.ok() && *held == kBatchSshScript) return path;
  }
  // Missing, changed or removed with ~/.quillon while the server runs:
  // written again (atomically, so a git starting now never runs half).
  if (!ReplaceFileAtomically(path, kBatchSshScript, 0700).ok()) return std::string();
  return path;
}

}  // namespace

Result<ArgumentFile> ArgumentFile::WritePrivate(std::string_view kind, std::string_view bytes) {
  Result<std::string> folder = PrivateFolder();
  if (!folder.ok()) return folder.status();
  Result<std::string> path = MakePrivateFile(
      JoinPath(*folder, std::string(kind) + "-" + std::to_string(getpid()) + "-XXXXXX"), bytes);
  if (!path.ok()) return path.status();
  return ArgumentFile(std::move(*path));
}

namespace {

// The pid in "<kind>-<pid>-XXXXXX", or 0.
pid_t PidInName(std::string_view name) {
  const size_t first = name.find('-');
  if (first == std::string_view::npos) return 0;
  const size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos || second + 7 != name.size()) return 0;
  const std::string_view digits = name.substr(first + 1, second - first - 1);
  if (digits.empty() || digits.size() > 9 || !text::AllAsciiDigits(digits)) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Calls `visit(name)` for each entry of `folder`.
template <class Visit>
void ForEachEntry(const std::string& folder, Visit&& visit) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) visit(std::string(entry->d_name));
  closedir(dir);
}

}  // namespace

int RemoveLeftoverPrivateFiles() {
  int removed = 0;
  const auto remove_regular = [&](const std::string& path, bool (*keep)(const struct stat&)) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        keep(st)) {
      return;
    }
    if (unlink(path.c_str()) == 0) ++removed;
  };
  if (const std::string base = QuillonHomeFolder(); !base.empty()) {
    const std::string folder = JoinPath(base, kPrivateFolderName);
    if (CheckOwnFolder(folder).ok()) {
      ForEachEntry(folder, [&](const std::string& name) {
        const pid_t pid = PidInName(name);
        if (pid > 0 && pid != getpid() && ProcessGone(pid)) {
          remove_regular(JoinPath(folder, name), [](const struct stat&) { return false; });
        }
      });
    }
  }
  const std::string temp = TempFolder();
  ForEachEntry(temp, [&](const std::string& name) {
    static constexpr std::string_view kOld = "quillon-git-settings-";
    if (name.size() != kOld.size() + 6 || name.compare(0, kOld.size(), kOld) != 0) return;
    remove_regular(JoinPath(temp, name), [](const struct stat& st) {
      return time(nullptr) - st.st_mtime < kStaleTempSettingsSeconds;
    });
  });
  return removed;
}

ArgumentFile::~ArgumentFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

std::string FifoWaitText(const std::string& folder) {
  return "Cannot read the repository: git waited to open a FIFO (a named pipe) while reading " +
         folder + "; a read does not wait on it";
}

unsigned long long GitReadMemoryFor(std::optional<unsigned long long> physical_memory) {
  if (!physical_memory) return kGitReadMemoryFloor;
  return std::max(*physical_memory / 2, kGitReadMemoryFloor);
}

unsigned long long GitReadMemory() {
  // The machine's memory does not change while the server runs.
  static const unsigned long long rule = GitReadMemoryFor(proc::PhysicalMemoryBytes());
  return rule;
}

std::string MemoryExceededText(unsigned long long limit) {
  return "Cannot read the repository: git needed more than " + std::to_string(limit >> 20) +
         " MiB to read it";
}

namespace {

// Whether a failed git's standard error says an allocation failed: a
// line of git's own "fatal: Out of memory, malloc failed" (also "getdelim
// failed", "Out of memory? mmap failed"), or of ENOMEM's text under
// LC_ALL=C ("fatal: unable to create thread: Cannot allocate memory").
bool SaysOutOfMemory(std::string_view errors) {
  for (const std::string_view line : text::SplitOn(errors, '\n')) {
    if (line.substr(0, 7) != "fatal: ") continue;
    if (line.find("Out of memory") != std::string_view::npos ||
        line.find("Cannot allocate memory") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

GitResult RunGit(const GitInvocation& invocation) {
  GitResult result;
  std::vector<std::string> words;
  Status split = SplitShellWords(invocation.fragment, &words);
  if (!split.ok()) {
    result.stderr_text = split.message();
    return result;
  }
  proc::ProcessSpec spec;
  spec.argv = {invocation.program};
  const std::vector<std::string> config = ConfigArgs(invocation.config);
  spec.argv.insert(spec.argv.end(), config.begin(), config.end());
  // Removed when the run is over.
  std::optional<ArgumentFile> private_file;
  if (!invocation.private_config.empty()) {
    Result<std::string> text = ConfigFileText(invocation.private_config);
    if (!text.ok()) {
      result.stderr_text = text.status().message();
      return result;
    }
    Result<ArgumentFile> file = ArgumentFile::WritePrivate("settings", *text);
    if (!file.ok()) {
      result.stderr_text = file.status().message();
      return result;
    }
    private_file.emplace(std::move(file).value());
    spec.argv.insert(spec.argv.end(), {"-c", "include.path=" + private_file->path()});
  }
  spec.argv.insert(spec.argv.end(), {"-C", invocation.folder});
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.env = invocation.env;
  spec.timeout = invocation.timeout;
  spec.out_budget =
      invocation.output_bytes == 0
          ? proc::kBulkOutput
          : proc::OutputBudget{invocation.output_bytes, proc::OutputBudget::Keep::kHead,
                               proc::OutputBudget::Past::kEnd};
  spec.err_budget = proc::kBulkErrors;
  // git waits for what it starts; one that is gone (killed by a signal)
  // while its helper or ssh still holds the pipes is answered now, not at
  // the time limit, and what it left is ended.
  spec.leftover_grace = kLeftoverGrace;
  // A repository may link a file git reads (info/attributes, info/grafts,
  // objects/info/alternates, shallow) to /proc/self/fd/1: through a pipe
  // git would read its own output and wait for ever; a socket cannot be
  // opened that way.
  spec.output_through_sockets = true;
  spec.fifo_look = invocation.fifo_look;
  spec.fifo_look_first = invocation.fifo_look_first;
  spec.fifo_look_every = invocation.fifo_look_every;
  // What git gets, which is what an answer names: the server's own lower
  // limit, when it runs under one, rather than the one asked for.
  const unsigned long long memory_limit =
      invocation.memory_limit == 0 ? 0 : proc::ChildDataLimit(invocation.memory_limit);
  spec.data_limit = memory_limit;
  spec.fifo_looks_to_end = kFifoLooksToEnd;
  const proc::ProcessOutcome outcome = proc::RunProcess(spec);
  if (outcome.out_cut) {
    // A cut diff, log or listing must never pass for the whole answer.
    result.stderr_text = invocation.output_bytes == 0
                             ? std::string(kOutputCutText)
                             : "Command output exceeded " +
                                   std::to_string(invocation.output_bytes) +
                                   " bytes and was cut off";
    return result;
  }
  switch (outcome.kind) {
    case proc::ProcessOutcome::Kind::kExited:
      result.ok = outcome.code == 0;
      result.stdout_text = DecodeOutput(outcome.out);
      result.stderr_text = DecodeOutput(outcome.err);
      result.code = outcome.code;
      if (outcome.code < 0) result.stderr_text += KilledText(-outcome.code);
      if (!result.ok && memory_limit != 0 && SaysOutOfMemory(result.stderr_text)) {
        // git's own line names only the call that failed, not why.
        result.stderr_text = MemoryExceededText(memory_limit);
      }
      // "cannot run .../batch-ssh/ssh": removed while the server runs.
      if (!result.ok) ForgetMissingBatchSsh(result.stderr_text);
      break;
    case proc::ProcessOutcome::Kind::kTimedOut:
      result.stderr_text = kTimedOutText;
      break;
    case proc::ProcessOutcome::Kind::kWaitedOnFifo:
      result.waited_on_fifo = true;
      result.stderr_text = FifoWaitText(invocation.folder);
      break;
    case proc::ProcessOutcome::Kind::kSpawnFailed:
      if (outcome.spawn_errno == ENOENT) {
        // Reported the way a shell reports a missing command.
        result.stderr_text = invocation.program + ": command not found\n";
        result.code = 127;
      } else {
        result.stderr_text = outcome.error;
      }
      break;
  }
  return result;
}

namespace {

// The first kSetupTraceBudget bytes of the trace file.
std::string ReadTrace(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  text.resize(kSetupTraceBudget);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

}  // namespace

LocatedRun RunGitLocated(const GitInvocation& invocation) {
  const Result<ArgumentFile> trace = ArgumentFile::Write("setup", "");
  if (!trace.ok()) return LocatedRun{RunGit(invocation), false, std::nullopt};
  GitInvocation traced = invocation;
  if (traced.env.empty()) traced.env = proc::EnvironmentWith({});
  SetEntry(&traced.env, "GIT_TRACE_SETUP", trace->path());
  LocatedRun located;
  located.run = RunGit(traced);
  located.told = true;
  located.place = ParseSetupTrace(ReadTrace(trace->path()));
  return located;
}

}  // namespace quillon::git
