// Test support: whether a process the test started still runs, and a
// bounded wait for it to end.
//
// Safety contract: only reads /proc/<pid>/stat of the given process; never
// signals it. The wait polls within the caller's limit, so a process that
// never ends fails the test rather than hanging it.
#ifndef QUILLON_CORE_TESTING_PROC_WAIT_H_
#define QUILLON_CORE_TESTING_PROC_WAIT_H_

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quillon::test {

// Whether `pid` runs (a zombie waiting for its new parent to reap it does not).
inline bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Whether `pid` stops running within `limit`.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Runs(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillon::test

#endif  // QUILLON_CORE_TESTING_PROC_WAIT_H_
