#include "core/proc/program_roots.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/proc/child_groups.h"

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for the first report, continuing the keeper
// (SIGCONT) every kReportLookMs meanwhile. The program's first process
// writes it before it runs the program, so it comes at once; this bounds a
// keeper that was stopped or starved before it even started the program.
constexpr std::chrono::seconds kReportWait{30};
constexpr int kReportLookMs = 100;

// One report line of keeper `keeper` ("pid 12", "fail 2"), read a byte at
// a time so nothing after it is taken from the pipe; false at its end or
// once kReportWait passed.
bool ReadReport(int fd, pid_t keeper, std::string* word, long* value) {
  std::string line;
  const auto deadline = Clock::now() + kReportWait;
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    const int rc = poll(&ready, 1, kReportLookMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      kill(keeper, SIGCONT);  // our child, not yet reaped: the number is its own
      continue;
    }
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') break;
    if (line.size() > 64) return false;
    line.push_back(c);
  }
  const size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  *word = line.substr(0, space);
  char* end = nullptr;
  *value = strtol(line.c_str() + space + 1, &end, 10);
  return end != nullptr && *end == '\0';
}

// Whether a keeper's start failed as one that cannot run here fails (a
// kernel or policy that refuses to run a program from memory), where the
// program itself then started: not a passing shortage.
bool KeeperCannotRun(int error) {
  return error == EACCES || error == EPERM || error == ENOEXEC || error == ENOSYS ||
         error == EINVAL;
}

}  // namespace

ProgramRoots& ProgramRoots::Process() {
  static auto* roots = new ProgramRoots();  // never destroyed: the exit's stop uses it
  return *roots;
}

ProgramStart ProgramRoots::Start(const ProgramRequest& request) {
  ProgramStart result;
  bool keeper_fails;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keeper_fails = keeper_fails_;
  }
  int keeper_error = 0;
  if (request.keeper_image >= 0 && !keeper_fails) {
    Pipe reports;
    if (!reports.Open()) {
      result.error = errno;
      result.setup_failed = true;
      return result;
    }
    std::vector<std::string> argv = {"quillon-keeper"};
    argv.insert(argv.end(), request.argv->begin(), request.argv->end());
    SpawnRequest spawn;
    spawn.program = "quillon-keeper";
    spawn.argv = &argv;
    spawn.cwd = request.cwd;
    spawn.stdout_fd = request.stdout_fd;
    spawn.stderr_fd = request.stderr_fd;
    spawn.fd3 = reports.write_end.get();
    spawn.keep_ignored = request.keep_ignored;
    spawn.owner_ends = true;
    spawn.exec_fd = request.keeper_image;
    const SpawnResult keeper = Spawn(spawn);
    keeper_error = keeper.error;
    reports.write_end.Reset();
    if (keeper.error == 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        keepers_.insert(keeper.pid);
      }
      std::string word;
      long value = 0;
      const bool told = ReadReport(reports.read_end.get(), keeper.pid, &word, &value);
      if (told && word == "pid" && value > 0) {
        result.pid = static_cast<pid_t>(value);
        result.root = keeper.pid;
        result.kept = true;
        result.reports = reports.read_end.Release();
        return result;
      }
      // It could not start the program: it has ended, or ends now (one
      // that never told is ended with what it started).
      if (!told) {
        SeenProcesses seen;
        SignalTree(keeper.pid, false, SIGKILL, true, &seen);
        kill(keeper.pid, SIGKILL);
      }
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(keeper.pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      int status = 0;
      TryReap(keeper.pid, &status);
      result.error = told && word == "fail" && value > 0 ? static_cast<int>(value) : ECHILD;
      return result;
    }
    if (keeper.error == ECANCELED) {
      result.error = keeper.error;
      return result;
    }
    // The keeper does not run here (or the folder is not there): the
    // program starts on its own, and tells which it was.
  }
  SpawnRequest spawn;
  spawn.program = (*request.argv)[0];
  spawn.argv = request.argv;
  spawn.cwd = request.cwd;
  spawn.stdout_fd = request.stdout_fd;
  spawn.stderr_fd = request.stderr_fd;
  spawn.keep_ignored = request.keep_ignored;
  const SpawnResult direct = Spawn(spawn);
  result.error = direct.error;
  result.setup_failed = direct.setup_failed;
  if (direct.error != 0) return result;
  std::lock_guard<std::mutex> lock(mu_);
  if (request.keeper_image >= 0 && KeeperCannotRun(keeper_error)) keeper_fails_ = true;
  leaders_.insert(direct.pid);
  result.pid = direct.pid;
  result.root = direct.pid;
  return result;
}

bool ProgramRoots::TryReap(pid_t root, int* status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ChildGroups::Process().TryReap(root, status) != ReapState::kReaped) return false;
  keepers_.erase(root);
  leaders_.erase(root);
  return true;
}

WalkCount ProgramRoots::Signal(const std::vector<pid_t>& roots, int sig, bool again,
                               SeenProcesses* seen) {
  WalkCount count;
  std::lock_guard<std::mutex> lock(mu_);
  for (const pid_t root : roots) {
    const bool keeper = keepers_.count(root) != 0;
    if (!keeper && leaders_.count(root) == 0) continue;  // reaped: its number is not ours
    // A keeper its program stopped (SIGSTOP) would neither reap nor report:
    // it runs on (our child, unreaped, so the number is its own).
    if (keeper) kill(root, SIGCONT);
    const WalkCount one = SignalTree(root, !keeper, sig, again, seen);
    count.found += one.found;
    count.fresh += one.fresh;
  }
  return count;
}

void ProgramRoots::End(const std::vector<pid_t>& roots, std::chrono::milliseconds grace,
                       std::chrono::milliseconds look, std::chrono::milliseconds kill_wait) {
  EndTrees(
      [&](int sig, bool again, SeenProcesses* seen) { return Signal(roots, sig, again, seen); },
      grace, look, kill_wait);
}

}  // namespace quillon::proc
