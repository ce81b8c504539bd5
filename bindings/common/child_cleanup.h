// Ending everything this server started when it restarts or exits: every
// process group the core registered (version probes, package listings,
// builds, git, notebook kernels), and the user's programs of the host's
// process registry, stopped through the host's own `stop_processes` (as the
// Stop button does, but all at once: TERM to every program, one shared
// grace, KILL to what is left), since a new server would neither show nor
// stop them.
//
// Safety contract: the registry is closed first, so nothing started later
// escapes; groups are signalled only by the core registry's rules (never a
// group that may be someone else's); each group gets SIGTERM and, after the
// grace, SIGKILL. The Python part runs with the GIL held and never lets an
// error out.
#ifndef QUILLON_BINDINGS_COMMON_CHILD_CLEANUP_H_
#define QUILLON_BINDINGS_COMMON_CHILD_CLEANUP_H_

#include <chrono>

namespace quillon::glue {

// Between SIGTERM and SIGKILL for the core's child groups.
inline constexpr std::chrono::milliseconds kChildEndGrace{1000};
// How long a host's one-program stop_process calls may take in all (a host
// with stop_processes bounds its own stop).
inline constexpr std::chrono::milliseconds kProgramStopWait{5000};

// Joins this extension module to the process-wide registry of child groups
// (GIL held; RegisterRoutes calls it for every route module). Each module
// carries its own copy of the core, so the first to load shares its
// registry through a capsule on `sys` and installs the interpreter exit
// hook that ends every child; the others use that registry.
void ShareChildRegistry();

// Ends them all now, from a thread of ours that does not hold the GIL (the
// restart's exit thread); returns once they are ended or the waits passed.
void EndServerChildren(std::chrono::milliseconds grace);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_CHILD_CLEANUP_H_
