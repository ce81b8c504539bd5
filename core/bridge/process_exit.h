// Interpreter exit and the bridge's network sends still under way. Exit
// waits for the threads that carry them; without a bound, a send to a
// server that does not answer would hold the exit for its whole time limit.
// Once exit has begun, every send that asks ExitDeadlinePassed() ends at
// the deadline.
//
// Safety contract: one process-wide atomic value; lock-free, never throws,
// safe from any thread (also while the interpreter is finalising).
#ifndef QUILLON_CORE_BRIDGE_PROCESS_EXIT_H_
#define QUILLON_CORE_BRIDGE_PROCESS_EXIT_H_

#include <chrono>

namespace quillon::bridge {

// Exit has begun: sends still running may take `grace_sec` more (at least
// none, at most one hour).
void BeginProcessExit(double grace_sec);

// True once exit has begun.
bool ExitBegun();

// True once exit has begun and its grace has run out at `now`.
bool ExitDeadlinePassed(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets a begun exit (tests only).
void ResetProcessExitForTesting();

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_PROCESS_EXIT_H_
