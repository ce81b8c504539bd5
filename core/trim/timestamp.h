// Conversation time stamps: reading them exactly as the host runtime's
// `datetime.fromisoformat` does (CPython 3.12, after every "Z" became
// "+00:00"), turning them into instants, adding seconds and writing them.
//
// Safety contract: every function here takes outside text of any length and
// content (invalid UTF-8, NUL bytes, lone surrogates included) and never
// reads out of bounds, overflows or throws; a text that is not a time stamp
// gives nullopt, an instant outside years 1..9999 gives a failed Result. The
// local-time conversion consults only the LocalZone it is handed.
#ifndef QUILLON_CORE_TRIM_TIMESTAMP_H_
#define QUILLON_CORE_TRIM_TIMESTAMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::trim {

// A UTC offset: whole seconds plus a microsecond part of the same sign, as
// the runtime's time-zone objects keep it. Strictly within one day.
struct UtcOffset {
  int seconds = 0;
  int microseconds = 0;
  int64_t TotalMicros() const { return int64_t{seconds} * 1'000'000 + microseconds; }
  bool operator==(const UtcOffset&) const = default;
};

// A date and time of the proleptic Gregorian calendar, years 1..9999, with
// its offset or without one (local time).
struct DateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<UtcOffset> offset;
  bool operator==(const DateTime&) const = default;
};

// `datetime.fromisoformat(text)` of CPython 3.12 on UTF-8 text (lone
// surrogates may appear in their three-byte form), quirks included: any one
// character separates date and time, "2024-W01" is a week date, fractions
// beyond six digits are dropped. nullopt wherever the runtime raises.
std::optional<DateTime> FromIsoFormat(std::string_view utf8);

// A conversation time stamp: every upper-case "Z" becomes "+00:00", then
// FromIsoFormat.
std::optional<DateTime> ParseTimestamp(std::string_view utf8);

// Microseconds since 0001-01-01T00:00:00 of the wall clock (offset ignored).
int64_t WallMicros(const DateTime& dt);

// The inverse of WallMicros, with the given offset; fails outside years
// 1..9999 with "date value out of range".
Result<DateTime> FromWallMicros(int64_t micros, std::optional<UtcOffset> offset);

// `dt` moved by `micros` on its own wall clock, keeping its offset.
Result<DateTime> AddMicros(const DateTime& dt, int64_t micros);

// The system time zone, as the runtime's local-time conversions see it.
class LocalZone {
 public:
  virtual ~LocalZone() = default;
  // The offset from UTC (seconds east) in force at `unix_seconds`, or
  // nullopt when the platform cannot tell.
  virtual std::optional<int64_t> OffsetAt(int64_t unix_seconds) const = 0;
};

// localtime_r() of the process (the TZ variable included).
const LocalZone& SystemLocalZone();

// The UTC instant of `dt`, in microseconds since 0001-01-01T00:00:00 UTC.
// With an offset it converts by that offset; without one it is local time,
// resolved the way `datetime.astimezone()` resolves naive values (a
// repeated or skipped hour takes the offset in force before the change). Fails when the result
// leaves years 1..9999 or the zone cannot tell.
Result<int64_t> ToUtcMicros(const DateTime& dt, const LocalZone& zone);

// `dt.isoformat()`: YYYY-MM-DDTHH:MM:SS, ".ffffff" when the microseconds
// are not zero, then the offset as +HH:MM (":SS" and ".ffffff" added when
// not zero) when there is one.
std::string IsoFormat(const DateTime& dt);

// An instant in the written form: YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00.
Result<std::string> FormatUtc(int64_t utc_micros);

// The same for microseconds since 1970-01-01T00:00:00 UTC (a clock's now).
Result<std::string> FormatUnixMicros(int64_t unix_micros);

// `ts` plus `micros`, converted to UTC and written in the written form;
// nullopt when `ts` is not a time stamp.
Result<std::optional<std::string>> AddMicrosUtc(std::string_view ts, int64_t micros,
                                                const LocalZone& zone);

// `ts` plus `micros` on its own clock, written in its own offset (none
// stays none, "Z" is written "+00:00"); nullopt when `ts` is not a time
// stamp.
Result<std::optional<std::string>> AddMicrosKeepingOffset(std::string_view ts, int64_t micros);

// A message's or a cut's time stamp as compared: present or absent, its
// text, and its instant when it parses (and converts).
struct Stamp {
  bool present = false;
  std::string text;
  std::optional<int64_t> instant;
};

// A present stamp of `text`, its instant filled in when it parses.
Stamp MakeStamp(std::string_view text, const LocalZone& zone);

// The order of two stamps: as instants when both have one, else as texts by
// code point (UTF-8 byte order is code-point order). An absent stamp is the
// empty text. Negative, zero or positive.
int CompareStamps(const Stamp& a, const Stamp& b);

}  // namespace quillon::trim

#endif  // QUILLON_CORE_TRIM_TIMESTAMP_H_
