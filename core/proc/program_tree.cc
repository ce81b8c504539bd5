#include "core/proc/program_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

struct StatFacts {
  char state = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
};

// State, parent and start time of process `pid` from /proc; false when it
// is gone or the text does not parse.
bool ReadStat(pid_t pid, StatFacts* facts) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command may hold anything, parentheses too: the fields follow the
  // last closing one.
  const char* close_paren = strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  const char* p = close_paren + 2;
  facts->state = *p;
  // Fields after the state: parent (1), ..., start time (19).
  for (int field = 0; field < 19; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
    if (field == 0) facts->parent = static_cast<pid_t>(strtol(p, nullptr, 10));
  }
  facts->start = strtoull(p, nullptr, 10);
  return true;
}

bool Live(const StatFacts& facts) { return facts.state != 'Z' && facts.state != 'X'; }

// The children of every thread of `pid` (each thread's own list: a child
// belongs to the thread that forked it).
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return children;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string file = std::string(path) + "/" + entry->d_name + "/children";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    const char* p = text.c_str();
    for (;;) {
      char* end = nullptr;
      const long child = strtol(p, &end, 10);
      if (end == p) break;
      if (child > 0) children.push_back(static_cast<pid_t>(child));
      p = end;
    }
  }
  closedir(tasks);
  return children;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// True while the process a pidfd holds has not ended.
bool Running(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// Whether `pid` is, right now, still the live process read as `start`.
bool SameAsRead(pid_t pid, unsigned long long start) {
  StatFacts now;
  return ReadStat(pid, &now) && Live(now) && now.start == start;
}

struct Frame {
  pid_t pid = 0;
  int pidfd = -1;  // -1: the root (pinned by the caller) or no pidfds
  unsigned long long start = 0;
  std::vector<pid_t> children;
  size_t next = 0;
};

void CloseFrame(Frame* frame) {
  if (frame->pidfd >= 0) close(frame->pidfd);
  frame->pidfd = -1;
}

// Whether the process `frame` holds has not ended since it was proven.
bool StillHeld(const Frame& frame, bool root) {
  if (root) return true;
  if (frame.pidfd >= 0) return Running(frame.pidfd);
  return SameAsRead(frame.pid, frame.start);
}

// Sends `sig` to a process a walk proved: through `pidfd` when the walk
// kept one, else as below.
void SendTo(pid_t pid, int pidfd, unsigned long long start, int sig) {
  if (pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    return;
  }
  // Held by number and start time: a descriptor taken now names the
  // process read as `start` once it still runs after the read (its state
  // aside: one whose first thread ended while others run reads as a
  // zombie). Without pidfds, by number right after the read.
  const int pinned = PidfdOpen(pid);
  if (pinned < 0) {
    if (errno != ESRCH && SameAsRead(pid, start)) kill(pid, sig);
    return;
  }
  StatFacts now;
  if (ReadStat(pid, &now) && now.start == start && Running(pinned)) {
    syscall(SYS_pidfd_send_signal, pinned, sig, nullptr, 0);
  }
  close(pinned);
}

}  // namespace

bool StillTheWalked(pid_t pid, int pidfd, unsigned long long start) {
  return pidfd >= 0 ? Running(pidfd) : SameAsRead(pid, start);
}

int KeeperDeathSignal() { return SIGRTMAX; }

size_t WalkTree(pid_t root, bool with_root,
                const std::function<void(pid_t, int, unsigned long long)>& visit) {
  return WalkTreeWhile(root, with_root, [&](pid_t pid, int pidfd, unsigned long long start) {
    visit(pid, pidfd, start);
    return true;
  });
}

size_t WalkTreeWhile(pid_t root, bool with_root,
                     const std::function<bool(pid_t, int, unsigned long long)>& visit) {
  size_t visited = 0;
  unsigned long long root_start = 0;
  if (with_root) {
    // Pinned by the caller: its number is its own.
    StatFacts facts;
    const int pidfd = PidfdOpen(root);
    const bool live = ReadStat(root, &facts) && (pidfd >= 0 ? Running(pidfd) : Live(facts));
    if (pidfd >= 0) close(pidfd);
    if (!live) return 0;
    root_start = facts.start;
  }
  // Each process is visited once its children were (its own last): one
  // signalled first could end before its children were proven, and where
  // no keeper is their subreaper they would be handed to init, out of
  // reach.
  std::vector<Frame> stack;
  stack.push_back(Frame{root, -1, root_start, ChildrenOf(root), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      bool more = true;
      if (stack.size() > 1 || with_root) {
        more = visit(top.pid, top.pidfd, top.start);
        ++visited;
      }
      CloseFrame(&top);
      stack.pop_back();
      if (!more) break;
      continue;
    }
    const pid_t child = top.children[top.next++];
    const int pidfd = PidfdOpen(child);
    // Gone before a descriptor was had; without pidfds (an older kernel,
    // no descriptor left) it is held by number and start time.
    if (pidfd < 0 && errno == ESRCH) continue;
    StatFacts facts;
    const bool read = ReadStat(child, &facts);
    // The proof: the process read was the parent's child and alive, and
    // both it and the parent were still alive once it was read (so the
    // numbers named them all along).
    // A process whose first thread ended while others run reads as a
    // zombie, yet runs: its descriptor tells.
    bool proven = read && facts.parent == top.pid && StillHeld(top, stack.size() == 1);
    if (proven) {
      proven = pidfd >= 0 ? Running(pidfd) : Live(facts) && SameAsRead(child, facts.start);
    }
    if (!proven) {
      if (pidfd >= 0) close(pidfd);
      continue;
    }
    if (stack.size() >= kWalkDepth) {
      const bool more = visit(child, pidfd, facts.start);
      ++visited;
      if (pidfd >= 0) close(pidfd);
      if (!more) break;
      continue;
    }
    stack.push_back(Frame{child, pidfd, facts.start, ChildrenOf(child), 0});
  }
  // A walk stopped early still holds the descriptors of the frames above.
  for (Frame& frame : stack) CloseFrame(&frame);
  return visited;
}

WalkCount SignalTree(pid_t root, bool with_root, int sig, bool again, SeenProcesses* seen) {
  // The walk proves every process first; then they are signalled in one
  // go, each parent before its children, as a terminal's signal to a whole
  // group reaches them together. Signalled as the walk met them (children
  // first, the walk reading /proc between), a shell saw its child end
  // before its own signal came and went on: it printed "Terminated", npm
  // reported its script as failed, a supervisor started the child anew.
  // Signalled in parts, the same held for a program of more processes than
  // a part. The first kSignalBatch are held by descriptors kept meanwhile
  // (besides the walk's own), so a program of thousands of processes takes
  // no more of the server's descriptors; the rest by number and start
  // time, pinned by a descriptor again when signalled (SendTo).
  struct Target {
    pid_t pid;
    int pidfd;
    unsigned long long start;
  };
  // The kept descriptors are closed however the walk ends (a failed
  // allocation throws): each is taken only once its entry is in the list.
  struct Targets {
    std::vector<Target> list;
    Targets() = default;
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;
    ~Targets() {
      for (const Target& t : list) {
        if (t.pidfd >= 0) close(t.pidfd);
      }
    }
  } targets;
  size_t kept_count = 0;
  WalkCount count;
  WalkTree(root, with_root, [&](pid_t pid, int pidfd, unsigned long long start) {
    ++count.found;
    const bool fresh = seen->insert({pid, start}).second;
    if (fresh) ++count.fresh;
    if (!fresh && !again) return;
    targets.list.push_back(Target{pid, -1, start});
    if (pidfd >= 0 && kept_count < kSignalBatch) {
      targets.list.back().pidfd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
      if (targets.list.back().pidfd >= 0) ++kept_count;
    }
  });
  for (auto it = targets.list.rbegin(); it != targets.list.rend(); ++it) {
    SendTo(it->pid, it->pidfd, it->start, sig);
  }
  return count;
}

void EndTrees(const TreePass& pass, std::chrono::milliseconds grace, std::chrono::milliseconds look,
              std::chrono::milliseconds kill_wait) {
  SeenProcesses seen;
  if (pass(SIGTERM, true, &seen).found == 0) return;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(look, deadline - now));
    // Processes started meanwhile are asked too; none left: done.
    if (pass(SIGTERM, false, &seen).found == 0) return;
  }
  // Frozen before they are killed, walk after walk until nothing new
  // turns up, so nothing started between two walks keeps running (an
  // orphan goes to the keeper anyway; this keeps the kill's walks short).
  for (int round = 0; round < 64; ++round) {
    if (pass(SIGSTOP, true, &seen).fresh == 0) break;
  }
  KillTrees(pass, &seen, kill_wait, kill_wait * 10);
}

void KillTrees(const TreePass& pass, SeenProcesses* seen, std::chrono::milliseconds kill_wait,
               std::chrono::milliseconds most) {
  // The wait counts from the last walk that found something new or fewer
  // than the walk before, not from the first: a chain deeper than a walk
  // follows must not outlast it, nor the time the kernel takes to end
  // thousands of processes.
  const auto start = Clock::now();
  auto kill_deadline = start + kill_wait;
  size_t before = static_cast<size_t>(-1);
  for (;;) {
    const WalkCount killed = pass(SIGKILL, true, seen);
    if (killed.found == 0) return;
    const auto now = Clock::now();
    if (now - start >= most) return;
    const bool progress = killed.fresh != 0 || killed.found < before;
    before = killed.found;
    if (progress) {
      kill_deadline = now + kill_wait;
    } else if (now >= kill_deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- The keeper program ---------------------------------------------------

namespace {

struct LeaderPlan {
  char** argv = nullptr;
  pid_t keeper = 0;
  volatile int error = 0;
  volatile bool told = false;  // its "pid" line is written
};

// "pid <n>\n" of the calling process, written on descriptor 3 with system
// calls alone.
void TellOwnNumber() {
  char line[32] = "pid ";
  char digits[16];
  int count = 0;
  for (long n = getpid(); n > 0 && count < 15; n /= 10)
    digits[count++] = static_cast<char>('0' + n % 10);
  size_t at = 4;
  while (count > 0) line[at++] = digits[--count];
  line[at++] = '\n';
  ssize_t rc;
  do {
    rc = write(3, line, at);
  } while (rc < 0 && errno == EINTR);
}

// The program's first process, between the fork and the exec (it shares
// the keeper's memory until then, so it only makes system calls). It
// tells its own number before it runs the program: once the program runs
// it may stop or kill its keeper, and the start must not wait on that.
int LeaderMain(void* arg) {
  auto* plan = static_cast<LeaderPlan*>(arg);
  if (setsid() < 0) {
    plan->error = errno;
    _exit(127);
  }
  // It dies with its keeper (the kernel's signal, as the server's children
  // have): what it started is then the keeper's, which kills it as it goes.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != plan->keeper) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  TellOwnNumber();
  plan->told = true;
  execve(plan->argv[0], plan->argv, environ);
  plan->error = errno;
  _exit(127);
}

void Report(const char* what, long value) {
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %ld\n", what, value);
  if (n <= 0) return;
  ssize_t rc;
  do {
    rc = write(3, line, static_cast<size_t>(n));
  } while (rc < 0 && errno == EINTR);
}

long CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Reaps every ended child; false once the keeper has none left.
bool ReapAll(pid_t leader, bool* leader_reaped) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r > 0) {
      if (r == leader) {
        *leader_reaped = true;
        Report("exit", CodeOf(status));
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

}  // namespace

int KeeperMain(int argc, char** argv) {
  if (argc < 2) return 2;
  prctl(PR_SET_NAME, "quillon-keeper");
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  fcntl(3, F_SETFD, FD_CLOEXEC);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Report("fail", errno);
    return 127;
  }
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, KeeperDeathSignal());
  if (getppid() != parent) return 1;  // the server is gone already
  // A program that cannot be run is a start that failed, told before
  // anything started.
  if (access(argv[1], X_OK) != 0) {
    Report("fail", errno);
    return 127;
  }
  static char stack[64 * 1024];
  LeaderPlan plan;
  plan.argv = argv + 1;
  plan.keeper = getpid();
  const pid_t leader =
      clone(&LeaderMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (leader < 0 || (plan.error != 0 && !plan.told)) {
    const int error = leader < 0 ? errno : plan.error;
    if (leader > 0) waitpid(leader, nullptr, 0);
    Report("fail", error);
    return 127;
  }
  if (plan.error != 0) {
    // Told as started, yet the program could not run (out of memory, a
    // file that is no program): it ends as a shell's command not run does.
    char message[256];
    const int n = snprintf(message, sizeof message, "quillon-keeper: %s: %s\n", argv[1],
                           strerror(plan.error));
    if (n > 0) {
      const ssize_t written = write(2, message, static_cast<size_t>(std::min(n, 255)));
      (void)written;  // nothing more to tell it with
    }
  }
  // The output pipes are the program's alone: their reader sees their end
  // once the program's processes have closed them.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, KeeperDeathSignal());
  bool leader_reaped = false;
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&wanted, &info);
    if (sig == KeeperDeathSignal()) break;
    if (!ReapAll(leader, &leader_reaped)) return 0;
  }
  // The server died: every process of the program is killed, at once.
  const pid_t self = getpid();
  SeenProcesses seen;
  KillTrees(
      [&](int sig, bool again, SeenProcesses* seen_so_far) {
        // What was killed is reaped as it goes; each walk freezes what it
        // finds before another kills it.
        ReapAll(leader, &leader_reaped);
        const WalkCount frozen = SignalTree(self, false, SIGSTOP, again, seen_so_far);
        WalkCount killed = SignalTree(self, false, sig, again, seen_so_far);
        killed.fresh += frozen.fresh;
        return killed;
      },
      // Its own process: it may take as long as new ones turn up (the
      // server is gone and waits for nobody).
      &seen, std::chrono::seconds(2), std::chrono::hours(24));
  ReapAll(leader, &leader_reaped);
  return 0;
}

}  // namespace quillon::proc
