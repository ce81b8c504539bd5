// State that must be one per process although every extension module of
// ours links its own copy of the binding layer and of the core (static
// libraries): a static object in one module is invisible to the others.
// The first module that asks publishes its object as a capsule on `sys`;
// the modules that load later adopt that one.
//
// Safety contract: GIL held; check and publish happen without letting the
// GIL go, so two modules loading on two threads still agree on one object.
// A published object is never destroyed (threads may use it while the
// process exits), and its type must be built from the same sources in every
// module: the capsule's name carries a layout version for that reason.
#ifndef QUILLON_BINDINGS_COMMON_PROCESS_SHARED_H_
#define QUILLON_BINDINGS_COMMON_PROCESS_SHARED_H_

#include <functional>

namespace quillon::glue {

// The process's object published under `attr` (a `sys` attribute) with
// the capsule name `capsule` (a string literal: the capsule keeps the
// pointer). When none is published yet, `on_first` runs (it may throw; then
// nothing is published) and `own` is published and returned.
void* ShareAcrossModules(const char* attr, const char* capsule, void* own,
                         const std::function<void()>& on_first);

template <class T>
T* ShareAcrossModules(const char* attr, const char* capsule, T* own,
                      const std::function<void()>& on_first = {}) {
  return static_cast<T*>(ShareAcrossModules(attr, capsule, static_cast<void*>(own), on_first));
}

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_PROCESS_SHARED_H_
