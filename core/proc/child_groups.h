// The registry of the process groups this server has started and not yet
// seen end, so that a restart or an exit can end every one of them instead
// of leaving orphans (a hung probe, a kernel, a build) behind.
//
// Every Spawn registers its child's group (the child leads a session of its
// own, so its pid is the group id); a reap through this registry takes the
// group out once its leader is gone, unless an owner holds it because it may
// still end what the leader left in the group. Once closed (the server is
// ending), the registry takes no new group: Spawn then ends the child it just
// started and fails.
//
// Safety contract: a group is signalled only while it is registered and
// either its leader is not yet reaped (its pid, and so the group id, cannot
// be anyone else's) or an owner holds it and a live member still has that
// group id. Reaps go through the registry's lock, so a group is never
// signalled between its leader's reap and its removal.
#ifndef QUILLON_CORE_PROC_CHILD_GROUPS_H_
#define QUILLON_CORE_PROC_CHILD_GROUPS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/proc/spawn.h"

namespace quillon::proc {

class ChildGroups {
 public:
  // The registry every Spawn of this process uses.
  static ChildGroups& Process();
  // Makes `shared` the registry Process() answers from now on: code linked
  // more than once into one process (each extension module has its own copy
  // of the core) shares one registry. Call before this copy spawns anything.
  static void UseShared(ChildGroups* shared);

  // Registers the group led by `leader`; false once closed.
  bool Add(pid_t leader);

  // An owner that may still end the group after its leader is reaped holds
  // it for that long (a run waiting for output a grandchild still writes).
  void Hold(pid_t leader);
  void Release(pid_t leader);

  // waitpid without blocking, retried on EINTR; a reaped leader's group
  // leaves the registry unless held.
  ReapState TryReap(pid_t pid, int* status);

  bool Contains(pid_t leader) const;
  size_t size() const;

  // From now on Add refuses.
  void Close();
  bool closed() const;

  // SIGTERM to every registered group that is still ours, up to `grace` for
  // them to end, then SIGKILL to whatever of them is left. Does not reap:
  // each group's owner does. Returns how many groups were asked to end.
  size_t EndAll(std::chrono::milliseconds grace);

 private:
  struct Entry {
    bool leader_reaped = false;
    int holds = 0;
  };
  // Sends `signal` to each live group that is still ours (of `only`, when
  // given); the groups signalled.
  std::set<pid_t> Signal(int signal, const std::set<pid_t>* only);

  mutable std::mutex mu_;
  std::map<pid_t, Entry> groups_;
  bool closed_ = false;
};

// Holds a group for one scope (see ChildGroups::Hold).
class GroupHold {
 public:
  explicit GroupHold(pid_t leader) : leader_(leader) { ChildGroups::Process().Hold(leader_); }
  ~GroupHold() { ChildGroups::Process().Release(leader_); }
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;

 private:
  pid_t leader_;
};

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_CHILD_GROUPS_H_
