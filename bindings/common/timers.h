// The one reader of the timer attributes that hosts and tests set on a
// module (waits, time-outs, keep-alive periods, windows). An attribute is
// read when it is used, never cached, so a change takes effect at the next
// use. One rule for every module: the value is an int or a float (a bool
// is not a number of seconds) whose seconds pass IsUsableTimer (finite, 0
// to a day, core/base/clock.h). Anything else is refused: the readers
// below answer the default instead, or raise for a module whose settings
// fail loudly.
//
// Safety contract: the GIL must be held. No value a host sets (NaN, an
// infinity, an int past any double, an object whose conversion raises)
// reaches a duration: every answer is a finite number of seconds from 0 to
// a day, so turning it into milliseconds or a deadline cannot overflow.
// Only RequiredTimerSeconds raises.
#ifndef QUILLON_BINDINGS_COMMON_TIMERS_H_
#define QUILLON_BINDINGS_COMMON_TIMERS_H_

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>

namespace quillon::glue {

namespace py = pybind11;

// `value`'s seconds when it passes the rule, else nullopt. Never raises.
std::optional<double> TimerValue(py::handle value);

// The seconds of `value` (a member of a module's table of timers, say), or
// `fallback` when it does not pass the rule.
double TimerSecondsOr(py::handle value, double fallback);

// The seconds of the module attribute `name`, or `fallback` when it is
// missing or does not pass the rule. Never raises.
double TimerSeconds(py::handle module, const char* name, double fallback);

// The seconds of the module attribute `name`; refused values raise
// TypeError "<name> must be a number" or ValueError "<name> must be from 0
// to 86400 seconds" (a missing attribute raises AttributeError).
double RequiredTimerSeconds(py::handle module, const char* name);

// `seconds` (as the readers above answer them) in whole milliseconds,
// rounded down.
std::chrono::milliseconds TimerMillis(double seconds);

}  // namespace quillon::glue

#endif  // QUILLON_BINDINGS_COMMON_TIMERS_H_
