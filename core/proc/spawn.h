// The building blocks every child process of ours is made from: an owned
// descriptor, close-on-exec pipes, one spawn step, status decoding, a reap
// that never blocks, and ending a whole process group. Every child spawned
// here is entered in the registry of child groups (child_groups.h), so the
// server can end them all when it restarts or exits, but for one meant to
// outlive the server and a Run program's keeper, which its owner ends.
//
// Safety contract: a spawned child runs from an argument vector (no shell)
// in a session and process group of its own, with an empty signal mask,
// default signal dispositions (but for the ignored ones it asks to keep)
// and no descriptor of ours beyond the three (or
// four) it is given; on Linux, unless it is meant to outlive the server, it
// gets SIGKILL from the kernel when the server dies (made by one long-lived
// thread, as the signal follows the thread that made the child); a data
// limit asked for is in place before the program runs (Linux), and never
// on this process. Descriptors
// are closed exactly once, on every path. Group
// signals go only to a group whose leader we have not yet reaped (ended
// or not), so the group id cannot belong to anyone else.
#ifndef QUILLON_CORE_PROC_SPAWN_H_
#define QUILLON_CORE_PROC_SPAWN_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillon::proc {

// Owns one file descriptor; closes it on destruction or Reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1);
  // Gives up ownership without closing.
  int Release();

 private:
  int fd_ = -1;
};

// A pipe with both ends close-on-exec.
struct Pipe {
  Fd read_end;
  Fd write_end;
  // False with errno set when the pipe could not be made.
  bool Open();
  // The same with a pair of connected stream sockets, each end shut for the
  // other direction: read and written as a pipe is, but unlike a pipe it
  // cannot be opened again through /proc/<pid>/fd/<n> (ENXIO), so a child
  // that follows a link to its own /proc/self/fd/1 gets an error, not a
  // read of its own output that waits for ever.
  bool OpenSockets();
};

// A null-terminated array of pointers into `items` (which must outlive it).
std::vector<char*> CStrings(const std::vector<std::string>& items);

bool HasNul(const std::string& s);

// What the child's standard input is.
inline constexpr int kNullInput = -1;  // /dev/null
inline constexpr int kOurInput = -2;   // ours, or /dev/null when we have none

struct SpawnRequest {
  std::string program;  // a path, or a name looked up on PATH when `search_path`
  bool search_path = false;
  const std::vector<std::string>* argv = nullptr;  // required
  const std::vector<std::string>* env = nullptr;   // nullptr: our environment
  std::string cwd;                                 // empty: ours
  int stdin_fd = kNullInput;                       // a descriptor, kNullInput or kOurInput
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A descriptor that becomes the child's descriptor 3 (-1: none).
  int fd3 = -1;
  // Left out of the registry of child groups: a process meant to outlive
  // this server (the server that replaces it on a restart).
  bool outlives_server = false;
  // Left out of the registry of child groups, yet refused once it is
  // closed: a process its owner ends (a Run program's keeper, which a
  // group signal must not end before it has ended its program).
  bool owner_ends = false;
  // An open executable file to run instead of `program` (which then only
  // names it); -1: none. Linux only.
  int exec_fd = -1;
  // The calling thread reaps the child before that thread ends (a run to
  // completion): the child is made on it. Otherwise (a kernel, anything
  // that outlives the request that started it) one long-lived thread makes
  // it, as the parent-death signal follows the thread that made the child.
  bool caller_waits = false;
  // Of these signals, the ones this process ignores stay ignored in the
  // child (every other signal has its default action there), as across an
  // exec: a server started under nohup is replaced by one that also ignores
  // SIGHUP.
  std::vector<int> keep_ignored;
  // The most the child (and what it starts, which inherits it) may take as
  // data: heap and private writable mappings (RLIMIT_DATA, set in the child
  // before it runs the program; read-only mappings such as git's packs do
  // not count). A request past it fails there (malloc answers NULL). 0:
  // none. Lowered only, never raised past the limit the server runs under
  // (its soft one): what the child gets is ChildDataLimit(data_limit).
  // Linux only: elsewhere the child runs without it.
  unsigned long long data_limit = 0;
};

struct SpawnResult {
  pid_t pid = -1;
  // 0, or the error number of the step that failed.
  int error = 0;
  // The failure came while preparing the spawn, not from the spawn itself.
  bool setup_failed = false;
};

// Starts the child in a new session (see the contract above) and registers
// its group. Once the registry is closed (the server is ending) the child is
// killed and reaped at once and the result's error is ECANCELED.
SpawnResult Spawn(const SpawnRequest& request);

// The exit status, or minus the signal that ended the process; -1 otherwise.
int StatusToCode(int status);

enum class ReapState {
  kReaped,   // *status holds its status
  kRunning,  // not ended yet
  kFailed,   // not ours to wait for (or already reaped)
};

// waitpid without blocking, retried on EINTR, through the registry of
// child groups.
ReapState TryReap(pid_t pid, int* status);

// Blocks until `pid` is reaped; false when it is not ours to wait for. The
// wait itself does not reap, so the reap goes through the registry too.
bool WaitReap(pid_t pid, int* status);

// Milliseconds until `deadline`, 0 once it has passed.
int MillisUntil(std::chrono::steady_clock::time_point deadline);

// True while a process of group `pgid` is alive. A member that has ended
// but is not yet reaped (an orphan waits for init to reap it, which may take
// long in a container) is not alive: it holds nothing and cannot be ended.
bool GroupHasLiveMember(pid_t pgid);

// The group ids that have a live member (same meaning), from one listing of
// /proc; nullopt when /proc cannot be listed.
std::optional<std::set<pid_t>> LiveGroupIds();

// Ends the process group led by `pid`, a child of ours not yet reaped
// (running, or ended and left unreaped): SIGTERM, then SIGKILL to whatever
// of it is left once `grace` has passed; then `pid` is reaped (its status to
// *status). It is reaped only after the last signal: until then its number,
// and so its group's, is nobody else's.
void EndGroupAndReap(pid_t pid, int* status, std::chrono::milliseconds grace);

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_SPAWN_H_
