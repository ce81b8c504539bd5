// Running git: the Runner interface every git flow of the core talks to
// (so the flows are tested with a fake one), and RunGit, which starts
// "git -C <folder> <fragment words>" from an argument vector and gives the
// uniform result record the routes reply with.
//
// Safety: a fragment is split into words, never handed to a shell; a flow
// hands a Runner whole arguments, so nothing from a request is re-split.
// Settings reach git as "-c" options, which every supported git reads, and
// a setting that holds a secret only through a private file: nothing
// secret is ever on a command line.
#ifndef QUILLON_CORE_GIT_GIT_RUNNER_H_
#define QUILLON_CORE_GIT_GIT_RUNNER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/proc/fifo_waits.h"

namespace quillon::git {

struct GitResult {
  bool ok = false;
  std::string stdout_text;  // decoded, line ends normalized, not trimmed
  std::string stderr_text;
  int code = -1;
  // Ended because git (or a git it started) waited to open a FIFO
  // (GitInvocation::fifo_look); stderr_text is FifoWaitText(folder).
  bool waited_on_fifo = false;
};

// One configuration entry for a git child: it outranks every configuration
// file, a repository's own included.
struct ConfigEntry {
  std::string key;
  std::string value;
};

// When a read's git is first looked at for a FIFO it waits on, and how
// often after: most reads have ended before the first look.
inline constexpr std::chrono::milliseconds kFifoLookEvery{150};
// How many looks in a row must see git wait before the read ends (about
// 0.6 s at kFifoLookEvery): a trusted repository's driver that opens a FIFO
// its own helper opens a moment later keeps its read.
inline constexpr int kFifoLooksToEnd = 4;

struct GitInvocation {
  std::string folder;    // passed to git's -C as one argument
  std::string fragment;  // the rest of the command line, POSIX-quoted
  std::chrono::milliseconds timeout{60000};
  std::vector<std::string> env;  // complete environment; see GitEnvironment()
  std::string program = "git";
  // Settings given as "-c KEY=VALUE" (every supported git reads them, where
  // GIT_CONFIG_COUNT needs 2.31): never anything secret. A key holds no '='.
  std::vector<ConfigEntry> config;
  // Settings that hold a secret: written to a file only this user can read,
  // which git includes (-c include.path=FILE) and which is removed when the
  // run ends, so they appear on no command line.
  std::vector<ConfigEntry> private_config;
  // The most standard output kept; past it the run is ended and reported
  // cut. 0: proc::kBulkOutput (128 MiB), what a diff or a log may need.
  std::size_t output_bytes = 0;
  // A read's: asked `fifo_look_first` after git started, then every
  // `fifo_look_every`, whether git or a git it started (a submodule's)
  // waits to open a FIFO: the run then ends at once (waited_on_fifo).
  // nullptr: git runs up to its time limit whatever it waits on (a write,
  // whose git may be waiting for the user's own tools).
  proc::FifoLook* fifo_look = nullptr;
  std::chrono::milliseconds fifo_look_first{kFifoLookEvery};
  std::chrono::milliseconds fifo_look_every{kFifoLookEvery};
  // A read's: the most git (and every git or helper it starts) may take as
  // data (proc::SpawnRequest::data_limit); a git that needs more fails, and
  // one that says it ran out answers MemoryExceededText. 0: no limit (a
  // write, a clone, a pull or a push).
  unsigned long long memory_limit = 0;
};

// kGitReadMemory, the rule for a read's memory_limit: half the machine's
// physical memory, at least kGitReadMemoryFloor (1 GiB), so that a file
// git reads without end (a device where a repository's file is expected,
// /dev/zero as its .gitattributes, alternates or a ref) fails that read
// instead of taking the machine; a legitimate read (a diff loads both
// sides of a file below core.bigFileThreshold, 512 MiB) fits. The floor
// alone when the physical memory is unknown.
inline constexpr unsigned long long kGitReadMemoryFloor = 1ULL << 30;
unsigned long long GitReadMemoryFor(std::optional<unsigned long long> physical_memory);
unsigned long long GitReadMemory();

// The answer for a read whose git ran out of the memory it may take:
// "Cannot read the repository: git needed more than <N> MiB to read it".
std::string MemoryExceededText(unsigned long long limit);

// The answer for a read ended while git waited to open a FIFO (a file of
// the repository that only git itself opens: a ref, an object, a
// .gitattributes, .gitignore or .mailmap, or a file the configuration
// names): "Cannot read the repository: git waited to open a FIFO (a named
// pipe) while reading <folder>; a read does not wait on it".
std::string FifoWaitText(const std::string& folder);

// The words after "git -C <folder>", one argument each.
using Args = std::vector<std::string>;

// A time limit for one git call; nullopt leaves the runner's default.
using TimeLimit = std::optional<std::chrono::milliseconds>;

// A credential for one git call: git asks for it through a credential
// helper when `host` ("host" or "host:port") wants one, so it never appears
// on git's command line.
struct HttpCredential {
  std::string host;
  std::string username;
  std::string password;  // may be empty
  // "scheme://host[:port]" of the URL it came from ("" when unknown): where
  // a password without a user name is sent (git's helpers cannot answer one).
  std::string origin;
  // The path git names with its request for that URL when asked to
  // (credential.useHttpPath): "o/r.git".
  std::string path;
  // Answered for `path` only: two URLs of one origin carry different
  // credentials, and each goes to its own repository.
  bool path_scoped = false;
};

// What one git call needs to authenticate with nothing secret on any
// command line (git's own, or the transport helper's it starts).
struct Credentials {
  // One for each URL git connects to with a credential of its own.
  std::vector<HttpCredential> credentials;
  // url.<clean>.insteadOf (or .pushInsteadOf) = <URL git reads>: rules that
  // make git connect to each URL it would otherwise reach with credentials
  // in it (and start its transport helper with them as an argument) without
  // them. Their values may hold those credentials.
  std::vector<ConfigEntry> url_rules;
};

// Where git found the repository for a folder: absolute paths.
struct RepoPlace {
  std::string git_dir;
  std::string common_dir;  // differs from git_dir in a linked worktree
  std::string top;         // empty when the repository has no work tree
};

// A run together with where git found the repository for it, as the run
// itself reported it. `told` false: the runner cannot tell (the caller asks
// git separately); told with no place: git found no repository.
struct LocatedRun {
  GitResult run;
  bool told = false;
  std::optional<RepoPlace> place;
};

// What a read tells git so that it runs no program the repository's own
// configuration names (read_guard.h).
struct ReadGuard {
  // Each driver key the repository names, set to the value the user's own
  // (system or global) configuration gives it, or turned off: "" for a
  // filter's commands, "false" for .required. Handed to git through a
  // private file (a user's value may hold anything).
  std::vector<ConfigEntry> settings;
  // A diff or external diff command the repository names that the user's
  // configuration does not: the diff runs with --no-ext-diff.
  bool no_ext_diff = false;
  // Likewise a textconv: --no-textconv (a diff then shows the file as it
  // is, "Binary files differ" for a binary one).
  bool no_textconv = false;
  // Not "": submodules are looked into no further than this
  // (--ignore-submodules=<value>: "all" enters none, "dirty" shows their
  // commits only), an option that outranks a repository's own
  // submodule.<name>.ignore, which diff.ignoreSubmodules does not.
  std::string ignore_submodules;
  // Not "": the read does not run at all, and this says why (a file git
  // would read is not a regular file and could block it; git could not
  // list the configuration in time).
  std::string refused;
  bool empty() const { return settings.empty() && !no_ext_diff && !no_textconv && refused.empty(); }
};

// Runs one git command in `folder` (given to git's -C). Implementations
// never throw: a failure to run is a result with ok false.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual GitResult Run(const Args& args, const std::string& folder,
                        TimeLimit limit = std::nullopt) = 0;
  // The same, with `credentials` handed to git through its environment:
  // the one way a route's git may connect to a remote (clone, pull and
  // push, even with no credentials at all); git run by Run connects
  // nowhere (ForbidConnections).
  virtual GitResult RunWithCredentials(const Args& args, const std::string& folder, TimeLimit limit,
                                       const Credentials& credentials) = 0;
  // The same as Run, also telling where git found the repository when the
  // runner can, at no extra git process.
  virtual LocatedRun RunLocated(const Args& args, const std::string& folder,
                                TimeLimit limit = std::nullopt) {
    return LocatedRun{Run(args, folder, limit), false, std::nullopt};
  }
  // Whether the git behind this runner refuses, by itself, a bare
  // repository it finds rather than is named (git 2.38 and later, with
  // ServerConfig()); when not, a flow asks where git finds the repository
  // before running anything that could act on it.
  virtual bool RefusesFoundBareRepositories() { return true; }
  // What a read in `folder` must add to a diff's options (the settings
  // reach git through the runner itself); nothing for a runner that does
  // not guard reads.
  virtual ReadGuard ReadGuardFor(const std::string& folder) { return ReadGuard(); }
};

// The settings every git child of the server gets: never take a folder
// for a bare repository unless it is named as one
// (safe.bareRepository=explicit, read by git 2.38 and later; older git
// ignores it, and the routes check where git found the repository
// instead): a cloned project can carry a folder that looks like one, with
// its own configuration and hooks, and git would otherwise run them for
// whoever names that folder.
std::vector<ConfigEntry> ServerConfig();

// The settings for a route that only reads: git runs none of the
// repository's own commands (its fsmonitor, its hooks, the ssh command,
// upload-pack or git proxy of a partial clone's fetch of a missing object:
// such a fetch runs over ssh or http(s) only).
std::vector<ConfigEntry> ReadOnlyConfig();

// `entries` as git options: "-c", "KEY=VALUE" for each.
std::vector<std::string> ConfigArgs(const std::vector<ConfigEntry>& entries);

// `entries` as the text of a git configuration file; invalid argument for
// a key git could not read back (no section or name, a line break).
Result<std::string> ConfigFileText(const std::vector<ConfigEntry>& entries);

// Adds what hands `credentials` to one git call: each credential's values
// in QUILLON_GIT_*_<n> variables (the environment of a process is readable
// by its own user only) with a credential helper that answers each only for
// its origin (its scheme and host, port included; its path too when
// path_scoped, with credential.useHttpPath set for the run) and comes before
// every other helper (an empty credential.helper resets git's list, as git
// itself uses a URL's own credentials before asking any helper); the URL
// rules as private settings. A password without a user name
// ("http://:TOKEN@host/r.git") goes with kPlaceholderUsername: git takes no
// empty user name from a helper, and a header of our own would follow a
// redirect to another host.
void AddCredentials(GitInvocation* invocation, const Credentials& credentials);

// Keeps the git of `invocation`, and every git it starts, from connecting
// to any remote (an empty GIT_ALLOW_PROTOCOL, which outranks the user's
// protocol.<name>.allow): a connection a route did not plan, such as the
// fetch of a missing object in a partial clone a diff or a checkout would
// make, would take the remote's URL, token and all, onto a command line.
void ForbidConnections(GitInvocation* invocation);

// The user name sent with a password that came without one: the one
// Bitbucket requires with an access token; GitHub, GitLab, Azure DevOps and
// Gitea take any user name with a token.
inline constexpr char kPlaceholderUsername[] = "x-token-auth";

// The longest argument the kernel hands a program (MAX_ARG_STRLEN, 32
// pages, less the NUL that ends it): one past it fails the whole run.
inline constexpr size_t kArgumentBytesLimit = 32 * 4096 - 1;

// A folder git works in (its -C, a clone's target) is a path the system can
// name: shorter than PATH_MAX, which counts the NUL that ends it.
inline constexpr size_t kFolderPathBytesLimit = 4096;

// Request text a flow puts on git's command line, checked before git runs:
// invalid argument "<what> is too long (at most 131071 bytes)" past what
// one argument can hold, and "<what> must not hold a NUL character" (the
// command line would end the argument there, and git would act on less
// than was asked). Text that can be longer goes to git in a file instead
// (ArgumentFile).
Status CheckArgumentText(std::string_view what, std::string_view text);

// A request value git reads from a file rather than its command line (a
// commit message, the paths to stage; also the private settings and the
// setup trace of one run): a new file only this user can read, in $TMPDIR
// (else /tmp), outside every repository, removed when this goes.
class ArgumentFile {
 public:
  static Result<ArgumentFile> Write(std::string_view kind, std::string_view bytes);
  // The same for bytes that carry a secret (the private settings of one
  // run): the file goes into PrivateFolder(), which only this user can
  // list, named "<kind>-<pid>-XXXXXX" so a later start can tell a file
  // whose server is gone (RemoveLeftoverPrivateFiles).
  static Result<ArgumentFile> WritePrivate(std::string_view kind, std::string_view bytes);
  ArgumentFile(ArgumentFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ArgumentFile& operator=(ArgumentFile&&) = delete;
  ArgumentFile(const ArgumentFile&) = delete;
  ArgumentFile& operator=(const ArgumentFile&) = delete;
  ~ArgumentFile();
  const std::string& path() const { return path_; }

 private:
  explicit ArgumentFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// "~/.quillon/git-private" ($HOME's), made (mode 0700) when missing;
// refused (an I/O error) when it is a link, not a folder, another user's, or
// open to others.
Result<std::string> PrivateFolder();

// The program git children run for ssh where no ssh command is configured
// (GIT_SSH, which git ranks below GIT_SSH_COMMAND and core.sshCommand):
// "batch-ssh/ssh" in PrivateFolder(), a script that runs the system's ssh
// with "-o BatchMode=yes". Checked and written (when missing or changed)
// once per process and $HOME, not at every run; again after a git reported
// it missing; "" when it cannot be had (the children still have no
// terminal to prompt on).
std::string BatchSshProgram();

// Called with a failed git's standard error: when it names the batch ssh
// (git could not run it: removed with ~/.quillon while the server runs),
// the next BatchSshProgram() writes it again.
void ForgetMissingBatchSsh(std::string_view git_errors);

// What a server killed during a run left there: every file of
// ArgumentFile::WritePrivate whose process is gone, and the settings files
// that older servers wrote into $TMPDIR ("quillon-git-settings-*", this
// user's, untouched for longer than any git run lasts). Returns how many
// were removed; nothing else is touched.
int RemoveLeftoverPrivateFiles();

// How long the pipes are still read once git itself has ended while
// something it started holds them (proc::ProcessSpec::leftover_grace).
inline constexpr std::chrono::milliseconds kLeftoverGrace{1000};

// What ends the standard error of a git killed by signal `signal_number`
// (its code is minus the signal): "git was killed by signal 9 (Killed)\n".
std::string KilledText(int signal_number);

inline constexpr char kTimedOutText[] = "Command timed out";
// The answer when git's output passes proc::kBulkOutput: the run is ended
// and fails like a time-out (ok false, no output, code -1).
inline constexpr char kOutputCutText[] = "Command output exceeded 128 MiB and was cut off";

// This process's environment plus what a server needs from git: never ask
// on a terminal and never start an editor (there is no terminal; a prompt or
// an editor would block until the time-out or fail).
std::vector<std::string> GitEnvironment();

// The same, with git's repository discovery stopped at the parent of the
// canonical `workspace` (GIT_CEILING_DIRECTORIES), so no git child finds a
// repository that holds the workspace (a home folder kept in git). The
// ceiling is a list separated by colons: a parent whose path holds one
// cannot be named, and the git routes confirm where the repository lies
// (workspace_bounds.h) rather than rely on it.
std::vector<std::string> GitEnvironment(std::string_view workspace);

// The same for a workspace `root` that is canonical already (RealPath's
// answer, kept by the caller).
std::vector<std::string> GitEnvironmentAtRoot(const std::string& root);

GitResult RunGit(const GitInvocation& invocation);

// Bytes of git's setup trace read back after a located run; git writes a
// few hundred, its children (a submodule's status) append theirs after.
inline constexpr std::size_t kSetupTraceBudget = 64 * 1024;

// RunGit, with git's own account of where it found the repository: git
// writes its setup trace (GIT_TRACE_SETUP) to a private temporary file,
// which is read back (at most kSetupTraceBudget bytes) and removed. Not told
// when no such file can be made.
LocatedRun RunGitLocated(const GitInvocation& invocation);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_RUNNER_H_
