#include "core/proc/fifo_waits.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/proc/program_tree.h"

namespace quillon::proc {
namespace {

// The wchan text of thread `tid` of `pid` (a function name, "0" for a
// thread that is running or that we may not look at); "" when unreadable.
// The first `size` bytes at most of the small /proc file `path`; 0 when
// it cannot be read.
size_t ReadProcText(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string_view ReadWchan(pid_t pid, long tid, char (&buffer)[128]) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task/%ld/wchan", static_cast<int>(pid), tid);
  return std::string_view(buffer, ReadProcText(path, buffer, sizeof buffer));
}

// The target of /proc/<pid>/fd/<fd> ("pipe:[1234]"), "" when unreadable.
std::string FdTarget(pid_t pid, long fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%ld", static_cast<int>(pid), fd);
  char target[64];
  const ssize_t n = readlink(path, target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target
             ? std::string(target, static_cast<size_t>(n))
             : std::string();
}

// Whether `pid` holds, besides its standard output or error, a descriptor
// open for reading on that same pipe: it opened its own output again (a
// link to /proc/self/fd/1 in a repository a submodule's git reads, whose
// output is a pipe of git's) and would wait reading it for ever. Reads at
// most *fds_left descriptors.
bool ReadsItsOwnOutput(pid_t pid, size_t* fds_left) {
  std::string outputs[2] = {FdTarget(pid, 1), FdTarget(pid, 2)};
  for (std::string& target : outputs) {
    if (target.rfind("pipe:", 0) != 0) target.clear();
  }
  if (outputs[0].empty() && outputs[1].empty()) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = opendir(path);
  if (fds == nullptr) return false;
  bool reads = false;
  while (!reads && *fds_left > 0) {
    const dirent* entry = readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    const long number = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == 1 || number == 2) continue;
    --*fds_left;
    const std::string target = FdTarget(pid, number);
    if (target.empty() || (target != outputs[0] && target != outputs[1])) continue;
    // Open for reading (a dup of the output for writing is no such read).
    char info[64];
    snprintf(info, sizeof info, "/proc/%d/fdinfo/%ld", static_cast<int>(pid), number);
    char text[256];
    const size_t n = ReadProcText(info, text, sizeof text - 1);
    if (n == 0) continue;
    text[n] = '\0';
    const char* flags = strstr(text, "flags:");
    if (flags != nullptr) reads = (strtoul(flags + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY;
  }
  closedir(fds);
  return reads;
}

// Whether a thread of `pid` waits to open a FIFO, or reads a pipe that is
// its own output, reading at most *threads_left wchan files and
// *fds_left descriptors.
bool ThreadWaits(pid_t pid, size_t* threads_left, size_t* fds_left) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return false;
  bool waits = false;
  bool reads_a_pipe = false;
  while (!waits && *threads_left > 0) {
    const dirent* entry = readdir(tasks);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char* end = nullptr;
    const long tid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    --*threads_left;
    char buffer[128];
    const std::string_view wchan = ReadWchan(pid, tid, buffer);
    waits = WaitsForFifoPartner(wchan);
    reads_a_pipe = reads_a_pipe || SleepsReadingAPipe(wchan);
  }
  closedir(tasks);
  return waits || (reads_a_pipe && ReadsItsOwnOutput(pid, fds_left));
}

// A wchan file's text without the line end or NUL some kernels add.
std::string_view WithoutLineEnd(std::string_view wchan) {
  while (!wchan.empty() && (wchan.back() == '\n' || wchan.back() == '\0')) wchan.remove_suffix(1);
  return wchan;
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
    size_t fds_left = kFifoLookDescriptors;
    bool waits = false;
    // Deepest first: a git waiting on a submodule's git is the parent of
    // the one that waits.
    WalkTreeWhile(root, true, [&](pid_t pid, int pidfd, unsigned long long start) {
      // The root is our child, not reaped: its number is its own.
      waits = ThreadWaits(pid, &threads_left, &fds_left) &&
              (pid == root || StillTheWalked(pid, pidfd, start));
      if (waits) *who = Waiter{pid, start};
      return !waits && --processes_left > 0 && threads_left > 0;
    });
    return waits;
  }
};

}  // namespace

bool WaitsForFifoPartner(std::string_view wchan) {
  return WithoutLineEnd(wchan) == "wait_for_partner";
}

bool SleepsReadingAPipe(std::string_view wchan) {
  wchan = WithoutLineEnd(wchan);
  return wchan == "pipe_read" || wchan == "anon_pipe_read";
}

FifoLook& ProcFifoLook() {
  static ProcLook* look = new ProcLook();  // never destroyed: used from any thread until exit
  return *look;
}

}  // namespace quillon::proc
