#include "core/proc/fifo_waits.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

class ProcLook : public FifoLook {
 public:
  bool WaitsToOpenFifo(pid_t root) override {
    size_t processes_left = kFifoLookProcesses;
    size_t threads_left = kFifoLookThreads;
    bool waits = false;
    // Deepest first: a git waiting on a submodule's git is the parent of
    // the one that waits.
    WalkTreeWhile(root, true, [&](pid_t pid, int, unsigned long long) {
      waits = ThreadWaits(pid, &threads_left);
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
