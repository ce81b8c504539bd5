// The registry of the process groups this server has started and not yet
// seen end, so that a restart or an exit can end every one of them instead
// of leaving orphans (a hung probe, a kernel, a build) behind.
//
// Every Spawn registers its child's group (the child leads a session of its
// own, so its pid is the group id); a reap through this registry takes the
// group out once its leader is gone. Once closed (the server is ending), the
// registry takes no new group: Spawn then ends the child it just started and
// fails.
//
// Safety contract: a group is signalled only while it is registered, that is
// while its leader is not yet reaped (its pid, and so the group id, cannot be
// anyone else's). Reaps go through the registry's lock, so a group is never
// signalled between its leader's reap and its removal.
#ifndef QUILLON_CORE_PROC_CHILD_GROUPS_H_
#define QUILLON_CORE_PROC_CHILD_GROUPS_H_

#include <sys/types.h>

#include <chrono>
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

  // waitpid without blocking, retried on EINTR; a reaped leader's group
  // leaves the registry.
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
  // Sends `signal` to each live group that is still ours (of `only`, when
  // given); the groups signalled.
  std::set<pid_t> Signal(int signal, const std::set<pid_t>* only);

  mutable std::mutex mu_;
  std::set<pid_t> groups_;
  bool closed_ = false;
};

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_CHILD_GROUPS_H_
