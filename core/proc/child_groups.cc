#include "core/proc/child_groups.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/proc/spawn.h"

namespace quillon::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Whether group `pgid` has a live member, by one /proc listing when there
// is one (`live`), else by the signal test.
bool Alive(pid_t pgid, const std::optional<std::set<pid_t>>& live) {
  if (live) return live->count(pgid) != 0;
  return ::kill(-pgid, 0) == 0;
}

}  // namespace

namespace {

// Never destroyed: the end-all runs while the process exits.
std::atomic<ChildGroups*>& Current() {
  static std::atomic<ChildGroups*> current{nullptr};
  return current;
}

}  // namespace

ChildGroups& ChildGroups::Process() {
  ChildGroups* groups = Current().load(std::memory_order_acquire);
  if (groups != nullptr) return *groups;
  auto* mine = new ChildGroups();
  if (Current().compare_exchange_strong(groups, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *groups;
}

void ChildGroups::UseShared(ChildGroups* shared) {
  if (shared != nullptr) Current().store(shared, std::memory_order_release);
}

bool ChildGroups::Add(pid_t leader) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  groups_.insert(leader);
  return true;
}

ReapState ChildGroups::TryReap(pid_t pid, int* status) {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      groups_.erase(pid);
      return ReapState::kReaped;
    }
    if (r == 0) return ReapState::kRunning;
    if (r < 0 && errno == EINTR) continue;
    return ReapState::kFailed;
  }
}

bool ChildGroups::Contains(pid_t leader) const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_.count(leader) != 0;
}

size_t ChildGroups::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_.size();
}

void ChildGroups::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

bool ChildGroups::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::set<pid_t> ChildGroups::Signal(int signal, const std::set<pid_t>* only) {
  const std::optional<std::set<pid_t>> live = LiveGroupIds();
  std::lock_guard<std::mutex> lock(mu_);
  std::set<pid_t> signalled;
  for (const pid_t pgid : groups_) {
    if (only != nullptr && only->count(pgid) == 0) continue;
    if (!Alive(pgid, live)) continue;
    if (::kill(-pgid, signal) == 0) signalled.insert(pgid);
  }
  return signalled;
}

size_t ChildGroups::EndAll(std::chrono::milliseconds grace) {
  const std::set<pid_t> asked = Signal(SIGTERM, nullptr);
  if (asked.empty()) return 0;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const std::optional<std::set<pid_t>> live = LiveGroupIds();
    bool left = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (pid_t pgid : asked) {
        if (groups_.count(pgid) == 0) continue;  // reaped and done
        if (Alive(pgid, live)) left = true;
      }
    }
    if (!left || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Signal(SIGKILL, &asked);
  return asked.size();
}

}  // namespace quillon::proc
