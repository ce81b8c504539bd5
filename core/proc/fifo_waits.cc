#include "core/proc/fifo_waits.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/proc/program_tree.h"

namespace quillon::proc {
namespace {

// The wchan text of thread `tid` of `pid` (a function name, "0" for a
// thread that is running or that we may not look at); "" when unreadable.
std::string_view ReadWchan(pid_t pid, long tid, char (&buffer)[128]) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task/%ld/wchan", static_cast<int>(pid), tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? std::string_view(buffer, static_cast<size_t>(n)) : std::string_view();
}

// Whether a thread of `pid` waits to open a FIFO, reading at most
// *threads_left wchan files.
bool ThreadWaits(pid_t pid, size_t* threads_left) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return false;
  bool waits = false;
  while (!waits && *threads_left > 0) {
    const dirent* entry = readdir(tasks);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    --*threads_left;
    char buffer[128];
    waits = WaitsForFifoPartner(ReadWchan(pid, tid, buffer));
  }
  closedir(tasks);
  return waits;
}

// The start time of `pid` (/proc/<pid>/stat's 22nd field), 0 when gone
// or unreadable.
unsigned long long StartTime(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command may hold anything: the fields follow the last ')'.
  const char* p = strrchr(text, ')');
  for (int field = 2; p != nullptr && field < 22; ++field) {
    p = strchr(p + 1, ' ');
  }
  return p != nullptr ? strtoull(p + 1, nullptr, 10) : 0;
}

// Whether the process a walk proved (`pidfd`, or its number and `start`
// time) has not ended since: a wchan read after its end could be another
// process's that took the number.
bool StillTheSame(pid_t pid, int pidfd, unsigned long long start) {
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
  }
  return StartTime(pid) == start;
}

class ProcLook : public FifoLook {
 public:
  bool WaitsToOpenFifo(pid_t root) override {
    Waiter who;
    return WhoWaitsToOpenFifo(root, &who);
  }

  bool WhoWaitsToOpenFifo(pid_t root, Waiter* who) override {
    *who = Waiter();
    size_t processes_left = kFifoLookProcesses;
    size_t threads_left = kFifoLookThreads;
    bool waits = false;
    // Deepest first: a git waiting on a submodule's git is the parent of
    // the one that waits.
    WalkTreeWhile(root, true, [&](pid_t pid, int pidfd, unsigned long long start) {
      // The root is our child, not reaped: its number is its own.
      waits = ThreadWaits(pid, &threads_left) && (pid == root || StillTheSame(pid, pidfd, start));
      if (waits) *who = Waiter{pid, start};
      return !waits && --processes_left > 0 && threads_left > 0;
    });
    return waits;
  }
};

}  // namespace

bool WaitsForFifoPartner(std::string_view wchan) {
  while (!wchan.empty() && (wchan.back() == '\n' || wchan.back() == '\0')) wchan.remove_suffix(1);
  return wchan == "wait_for_partner";
}

FifoLook& ProcFifoLook() {
  static ProcLook* look = new ProcLook();  // never destroyed: used from any thread until exit
  return *look;
}

}  // namespace quillon::proc
