#include "core/proc/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

#include "core/base/file_io.h"
#include "core/base/strings.h"
#include "core/proc/child_groups.h"
#include "core/proc/spawn.h"

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Whether child `pid` has ended, looked at without reaping it (an ended
// child, unreaped, still holds its number and its group's).
enum class ChildState { kRunning, kEnded, kNotOurs };

ChildState LookAt(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return ChildState::kNotOurs;  // reaped elsewhere: its number is not ours
  }
  return info.si_pid == pid ? ChildState::kEnded : ChildState::kRunning;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return o.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

ProcessOutcome RunProcess(const ProcessSpec& spec) {
  ProcessOutcome outcome;
  if (spec.argv.empty()) {
    outcome.error = "empty command";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  // A NUL would silently cut an argument, the folder or a variable short.
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), has_nul) || has_nul(spec.cwd) ||
      std::any_of(spec.env.begin(), spec.env.end(), has_nul)) {
    outcome.error = "embedded NUL byte in the command, its folder or its environment";
    outcome.spawn_errno = EINVAL;
    return outcome;
  }
  Pipe out_pipe, err_pipe;
  const bool opened = spec.output_through_sockets ? out_pipe.OpenSockets() && err_pipe.OpenSockets()
                                                  : out_pipe.Open() && err_pipe.Open();
  if (!opened) {
    outcome.spawn_errno = errno;
    outcome.error = std::string("cannot prepare child process: ") + strerror(errno);
    return outcome;
  }
  const auto deadline = Clock::now() + spec.timeout;
  SpawnRequest request;
  request.program = spec.argv[0];
  request.search_path = true;
  request.argv = &spec.argv;
  request.env = spec.env.empty() ? nullptr : &spec.env;
  request.cwd = spec.cwd;
  request.stdin_fd = kNullInput;
  request.stdout_fd = out_pipe.write_end.get();
  request.stderr_fd = err_pipe.write_end.get();
  request.caller_waits = true;  // this call reaps it before it returns
  request.data_limit = spec.data_limit;
  const SpawnResult spawned = Spawn(request);
  out_pipe.write_end.Reset();
  err_pipe.write_end.Reset();
  if (spawned.setup_failed) {
    outcome.spawn_errno = spawned.error;
    outcome.error = std::string("cannot prepare child process: ") + strerror(spawned.error);
    return outcome;
  }
  if (spawned.error == ECANCELED) {
    outcome.spawn_errno = spawned.error;
    outcome.error = kShuttingDownText;
    return outcome;
  }
  if (spawned.error != 0) {
    outcome.spawn_errno = spawned.error;
    outcome.error = spec.argv[0] + ": " + strerror(spawned.error);
    return outcome;
  }
  const pid_t pid = spawned.pid;
  // The child is reaped only once nothing more is signalled: until then its
  // number, ended or not, is nobody else's, and so is its group's (a group
  // signalled by number after the reap could be a later process's that
  // took the number, once what the child left in it had ended too). The
  // registry keeps the group meanwhile, so a server that ends then ends
  // what it left.
  fcntl(out_pipe.read_end.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_pipe.read_end.get(), F_SETFL, O_NONBLOCK);
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  StreamCapture out(spec.out_budget);
  if (spec.out_sink) out.SendTo(&spec.out_sink);
  StreamCapture err(spec.err_budget);
  const auto finish_output = [&] {
    outcome.out_cut = out.cut();
    outcome.err_cut = err.cut();
    outcome.out = out.Take();
    outcome.err = err.Take();
  };

  int status = 0;
  bool exited = false;    // ended, not yet reaped
  bool not_ours = false;  // reaped by someone else: never signalled
  const auto look = [&] {
    const ChildState state = LookAt(pid);
    not_ours = state == ChildState::kNotOurs;
    return state != ChildState::kRunning;
  };
  bool over_budget = false;
  bool waits_on_fifo = false;
  int looks_waiting = 0;  // looks in a row that saw `last_waiter` wait
  FifoLook::Waiter last_waiter;
  std::optional<Clock::time_point> leftover_deadline;
  std::optional<Clock::time_point> next_fifo_look;
  if (spec.fifo_look != nullptr) next_fifo_look = Clock::now() + spec.fifo_look_first;
  for (;;) {
    if (!exited && !pidfd.valid()) exited = look();
    if (exited && !out_pipe.read_end.valid() && !err_pipe.read_end.valid()) break;
    if (exited && spec.leftover_grace && !leftover_deadline) {
      leftover_deadline = Clock::now() + *spec.leftover_grace;
    }
    const int left =
        MillisUntil(leftover_deadline ? std::min(deadline, *leftover_deadline) : deadline);
    if (left == 0) break;
    // The child is not reaped yet (its number, and its tree's root, are
    // its own), and the look only reads.
    if (next_fifo_look && !exited && Clock::now() >= *next_fifo_look) {
      // Counted while one and the same process waits: two short waits of
      // a driver run twice are not one long one.
      FifoLook::Waiter who;
      if (spec.fifo_look->WhoWaitsToOpenFifo(pid, &who)) {
        looks_waiting = looks_waiting > 0 && who == last_waiter ? looks_waiting + 1 : 1;
        last_waiter = who;
      } else {
        looks_waiting = 0;
      }
      if (looks_waiting >= std::max(spec.fifo_looks_to_end, 1)) {
        waits_on_fifo = true;
        break;
      }
      next_fifo_look = Clock::now() + spec.fifo_look_every;
    }
    const int until_look = next_fifo_look && !exited ? MillisUntil(*next_fifo_look) : left;
    pollfd fds[3];
    int count = 0;
    for (Fd* fd : {&out_pipe.read_end, &err_pipe.read_end}) {
      if (fd->valid()) fds[count++] = {fd->get(), POLLIN, 0};
    }
    const bool watch_exit = !exited && pidfd.valid();
    if (watch_exit) fds[count++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd, poll in short steps so the child's exit is noticed.
    const int wait_ms = std::max(
        (!exited && !pidfd.valid()) ? std::min({left, until_look, 10}) : std::min(left, until_look),
        1);
    const int n = count ? poll(fds, count, wait_ms) : (usleep(wait_ms * 1000), 0);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (out_pipe.read_end.valid()) out.ReadFrom(&out_pipe.read_end);
    if (err_pipe.read_end.valid()) err.ReadFrom(&err_pipe.read_end);
    if (out.wants_end() || err.wants_end()) {
      over_budget = true;
      break;
    }
    if (watch_exit && (fds[count - 1].revents & (POLLIN | POLLHUP))) {
      exited = look();
      if (exited) pidfd.Reset();
    }
  }
  if (exited && !out_pipe.read_end.valid() && !err_pipe.read_end.valid()) {
    if (not_ours || !WaitReap(pid, &status)) status = -1;
    outcome.kind = ProcessOutcome::Kind::kExited;
    outcome.code = StatusToCode(status);
    finish_output();
    return outcome;
  }
  // The limit or the leftovers' grace passed, or the output went past a
  // budget that ends the run: the child, or something it left in its group,
  // is still running or still holds our pipes. A child that ended before
  // is reaped at the end with the status it ended with.
  const bool exited_in_time = exited;
  if (not_ours) {
    status = -1;
  } else {
    EndGroupAndReap(pid, &status, spec.kill_grace);
  }
  if (waits_on_fifo) {
    outcome.kind = ProcessOutcome::Kind::kWaitedOnFifo;
    outcome.code = StatusToCode(status);
    return outcome;
  }
  if (exited_in_time || over_budget) {
    outcome.kind = ProcessOutcome::Kind::kExited;
    outcome.code = StatusToCode(status);
    finish_output();
    return outcome;
  }
  outcome.kind = ProcessOutcome::Kind::kTimedOut;
  outcome.code = -1;
  return outcome;
}

std::optional<unsigned long long> MemTotalBytes(std::string_view meminfo) {
  for (std::string_view line : text::SplitOn(meminfo, '\n')) {
    constexpr std::string_view kName = "MemTotal:";
    if (line.substr(0, kName.size()) != kName) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Counted in kB (KiB); more than 18 digits would not fit once multiplied.
    if (digits == 0 || digits > 15 || line.substr(digits) != " kB") return std::nullopt;
    unsigned long long kib = 0;
    for (size_t i = 0; i < digits; ++i) kib = kib * 10 + static_cast<unsigned>(line[i] - '0');
    return kib * 1024;
  }
  return std::nullopt;
}

unsigned long long ChildDataLimit(unsigned long long wanted) {
  struct rlimit own;
  if (getrlimit(RLIMIT_DATA, &own) != 0 || own.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min<unsigned long long>(wanted, own.rlim_cur);
}

std::optional<unsigned long long> PhysicalMemoryBytes() {
  const Result<std::string> meminfo = ReadFile("/proc/meminfo");
  if (!meminfo.ok()) return std::nullopt;
  return MemTotalBytes(*meminfo);
}

}  // namespace quillon::proc
