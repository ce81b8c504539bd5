// Safety contract: the parser walks a private copy of the text through
// At(), which answers '\0' past the end, so no read leaves the buffer
// whatever the input; every number it builds has at most four digits. Date
// arithmetic stays in int64 microseconds over years 1..9999 and reports
// anything outside as a failed Result.
#include "core/trim/timestamp.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace quillon::trim {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719'162;
// The last microsecond of 9999-12-31, counted from 0001-01-01.
constexpr int64_t kMaxWallMicros = 3'652'059 * kMicrosPerDay - 1;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 13> kDays = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m];
}

// Days since 0001-01-01 (day 0) of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // era * 146097 + doe counts from 0000-03-01; 0001-01-01 is day 306.
  return era * 146097 + doe - 306;
}

void CivilFromDays(int64_t days, int& y, int& m, int& d) {
  const int64_t z = days + 306;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// The parser's view of the text: bytes, and '\0' at and past the end, the
// way the runtime's parser reads its NUL-terminated buffer.
class Text {
 public:
  explicit Text(std::string_view bytes) : bytes_(bytes) {}
  char At(size_t i) const { return i < bytes_.size() ? bytes_[i] : '\0'; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos` into `*value` (which accumulates, as the
// runtime's does); false when one of them is not a digit.
bool ParseDigits(const Text& t, size_t& pos, int* value, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char c = t.At(pos++);
    if (!IsDigit(c)) return false;
    *value = *value * 10 + (c - '0');
  }
  return true;
}

// Where the date ends and the separator stands, from the date's own shape;
// -1 when no shape fits.
long FindSeparator(const Text& t) {
  const size_t len = t.size();
  if (len == 7) return 7;
  if (t.At(4) == '-') {
    if (t.At(5) != 'W') return 10;  // YYYY-MM-DD
    if (len > 8 && t.At(8) == '-') {
      if (len == 9) return -1;
      // YYYY-Www-D, unless a digit follows: then YYYY-Www with "-" between.
      if (len > 10 && IsDigit(t.At(10))) return 8;
      return 10;
    }
    return 8;  // YYYY-Www
  }
  if (t.At(4) == 'W') {  // YYYYWww or YYYYWwwD
    size_t idx = 7;
    while (idx < len && IsDigit(t.At(idx))) ++idx;
    if (idx < 9) return static_cast<long>(idx);
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;  // YYYYMMDD
}

// Monday of ISO week 1 of `year`, in days since 0001-01-01.
int64_t IsoWeek1Monday(int year) {
  const int64_t first = DaysFromCivil(year, 1, 1);
  const int64_t weekday = first % 7;  // 0001-01-01 is a Monday: 0 = Monday
  int64_t monday = first - weekday;
  if (weekday > 3) monday += 7;
  return monday;
}

bool ParseDate(const Text& t, size_t len, int& year, int& month, int& day) {
  size_t p = 0;
  year = month = day = 0;
  if (!ParseDigits(t, p, &year, 4)) return false;
  const bool uses_separator = t.At(p) == '-';
  if (uses_separator) ++p;
  if (t.At(p) == 'W') {
    ++p;
    int week = 0, weekday = 0;
    if (!ParseDigits(t, p, &week, 2)) return false;
    if (p < len) {
      if (uses_separator && t.At(p++) != '-') return false;
      if (!ParseDigits(t, p, &weekday, 1)) return false;
    } else {
      weekday = 1;
    }
    if (year < 1 || year > 9999) return false;
    if (week <= 0 || week >= 53) {
      bool in_range = false;
      if (week == 53) {
        // 53 weeks in years starting on a Thursday, or leap years starting
        // on a Wednesday.
        const int64_t first_weekday = DaysFromCivil(year, 1, 1) % 7;
        in_range = first_weekday == 3 || (first_weekday == 2 && IsLeap(year));
      }
      if (!in_range) return false;
    }
    if (weekday <= 0 || weekday >= 8) return false;
    CivilFromDays(IsoWeek1Monday(year) + (week - 1) * 7 + weekday - 1, year, month, day);
    return true;
  }
  if (!ParseDigits(t, p, &month, 2)) return false;
  if (uses_separator && t.At(p++) != '-') return false;
  return ParseDigits(t, p, &day, 2);
}

// HH[:MM[:SS[.ffffff]]] (or without colons) from `begin` up to `end`.
// Negative on failure; 1 when something is left before `end` (or the text
// ends in a separator), 0 when it all was read.
int ParseHhMmSsFf(const Text& t, size_t begin, size_t end, int& hour, int& minute, int& second,
                  int& microsecond) {
  hour = minute = second = microsecond = 0;
  size_t p = begin;
  int* const values[3] = {&hour, &minute, &second};
  bool has_separator = true;
  for (int i = 0; i < 3; ++i) {
    if (!ParseDigits(t, p, values[i], 2)) return -3;
    const char c = t.At(p++);
    if (i == 0) has_separator = c == ':';
    if (p >= end) return c != '\0' ? 1 : 0;
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      --p;
    } else {
      return -4;
    }
  }
  const size_t remaining = end - p;
  const size_t to_parse = remaining >= 6 ? 6 : remaining;
  if (!ParseDigits(t, p, &microsecond, to_parse)) return -3;
  static constexpr int kScale[] = {1, 100000, 10000, 1000, 100, 10};
  if (to_parse < 6) microsecond *= kScale[to_parse];
  while (IsDigit(t.At(p))) ++p;  // digits past the sixth are dropped
  return t.At(p) != '\0' ? 1 : 0;
}

// The time part from `begin` to the end. Negative on failure, 0 without
// an offset, 1 with one.
int ParseTime(const Text& t, size_t begin, int& hour, int& minute, int& second, int& microsecond,
              int& tz_seconds, int& tz_micros) {
  const size_t end = t.size();
  size_t tz = begin;
  do {
    const char c = t.At(tz);
    if (c == 'Z' || c == '+' || c == '-') break;
  } while (++tz < end);
  const int rv = ParseHhMmSsFf(t, begin, tz, hour, minute, second, microsecond);
  if (rv < 0) return rv;
  if (tz == end) return rv == 1 ? -5 : 0;
  if (t.At(tz) == 'Z') {
    tz_seconds = tz_micros = 0;
    return t.At(tz + 1) != '\0' ? -5 : 1;
  }
  const int sign = t.At(tz) == '-' ? -1 : 1;
  int tz_hour = 0, tz_minute = 0, tz_second = 0;
  const int tz_rv = ParseHhMmSsFf(t, tz + 1, end, tz_hour, tz_minute, tz_second, tz_micros);
  tz_seconds = sign * (tz_hour * 3600 + tz_minute * 60 + tz_second);
  tz_micros *= sign;
  return tz_rv != 0 ? -5 : 1;
}

// Decodes one UTF-8 sequence at `i` leniently (the text came from the
// runtime, so it is well formed; anything else still ends safely).
char32_t DecodeAt(std::string_view s, size_t i, size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  length = 1;
  for (int k = 0; k < extra && i + length < s.size(); ++k, ++length) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + length]) & 0x3F);
  }
  return cp;
}

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendFraction(std::string& out, int micros) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%06d", micros);
  out += buf;
}

}  // namespace

std::optional<DateTime> FromIsoFormat(std::string_view utf8) {
  // Code points first: too short a text fails, and a lone surrogate is
  // allowed only as the separator (the first one at 7, 8 or 10 becomes
  // "T"); any other makes the text unencodable, which the runtime rejects.
  std::string bytes;
  bytes.reserve(utf8.size());
  size_t cp_index = 0;
  bool stray_surrogate = false;
  static constexpr std::array<size_t, 3> sep_candidates = {7, 8, 10};
  std::array<bool, 3> candidate_is_surrogate = {false, false, false};
  std::array<size_t, 3> candidate_byte = {0, 0, 0};
  for (size_t i = 0; i < utf8.size();) {
    size_t length = 1;
    const char32_t cp = DecodeAt(utf8, i, length);
    for (size_t k = 0; k < sep_candidates.size(); ++k) {
      if (cp_index == sep_candidates[k]) {
        candidate_is_surrogate[k] = IsSurrogate(cp);
        candidate_byte[k] = bytes.size();
      }
    }
    bytes.append(utf8.substr(i, length));
    i += length;
    ++cp_index;
  }
  if (cp_index < 7) return std::nullopt;
  for (size_t k = 0; k < sep_candidates.size(); ++k) {
    if (sep_candidates[k] > cp_index) break;
    if (candidate_is_surrogate[k]) {
      const size_t at = candidate_byte[k];
      bytes = bytes.substr(0, at) + 'T' + bytes.substr(at + 3);
      break;
    }
  }
  for (size_t i = 0; i < bytes.size();) {
    size_t length = 1;
    if (IsSurrogate(DecodeAt(bytes, i, length))) stray_surrogate = true;
    i += length;
  }
  if (stray_surrogate) return std::nullopt;

  const Text t(bytes);
  const long separator = FindSeparator(t);
  if (separator < 0) return std::nullopt;
  DateTime dt;
  if (!ParseDate(t, static_cast<size_t>(separator), dt.year, dt.month, dt.day)) return std::nullopt;
  int rv = 0, tz_seconds = 0, tz_micros = 0;
  if (t.size() > static_cast<size_t>(separator)) {
    size_t p = static_cast<size_t>(separator);
    // A separator outside ASCII is skipped whole, by its UTF-8 lead byte.
    const auto lead = static_cast<unsigned char>(t.At(p));
    size_t sep_len = 1;
    if (lead & 0x80) sep_len = (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF0) == 0xF0 ? 4 : 2;
    p += sep_len;
    if (p > t.size()) return std::nullopt;
    rv = ParseTime(t, p, dt.hour, dt.minute, dt.second, dt.microsecond, tz_seconds, tz_micros);
    if (rv < 0) return std::nullopt;
  }
  if (rv == 1) {
    const int64_t total = int64_t{tz_seconds} * kMicrosPerSecond + tz_micros;
    if (tz_seconds == 0 || total == 0) {
      dt.offset = UtcOffset{};  // the runtime's UTC, whatever the fraction
    } else {
      if (total <= -kMicrosPerDay || total >= kMicrosPerDay) return std::nullopt;
      // Normalised like a time delta, then split back into a signed whole
      // and fraction of the same sign.
      UtcOffset off;
      off.seconds = static_cast<int>(total / kMicrosPerSecond);
      off.microseconds = static_cast<int>(total % kMicrosPerSecond);
      dt.offset = off;
    }
  }
  if (dt.year < 1 || dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 ||
      dt.day > DaysInMonth(dt.year, dt.month) || dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
    return std::nullopt;
  }
  return dt;
}

std::optional<DateTime> ParseTimestamp(std::string_view utf8) {
  if (utf8.find('Z') == std::string_view::npos) return FromIsoFormat(utf8);
  std::string replaced;
  replaced.reserve(utf8.size() + 16);
  for (char c : utf8) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced.push_back(c);
    }
  }
  return FromIsoFormat(replaced);
}

int64_t WallMicros(const DateTime& dt) {
  const int64_t days = DaysFromCivil(dt.year, dt.month, dt.day);
  const int64_t seconds = days * kSecondsPerDay + dt.hour * 3600 + dt.minute * 60 + dt.second;
  return seconds * kMicrosPerSecond + dt.microsecond;
}

Result<DateTime> FromWallMicros(int64_t micros, std::optional<UtcOffset> offset) {
  if (micros < 0 || micros > kMaxWallMicros)
    return Status::InvalidArgument("date value out of range");
  DateTime dt;
  const int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  CivilFromDays(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<int>(rest / (3600 * kMicrosPerSecond));
  rest %= 3600 * kMicrosPerSecond;
  dt.minute = static_cast<int>(rest / (60 * kMicrosPerSecond));
  rest %= 60 * kMicrosPerSecond;
  dt.second = static_cast<int>(rest / kMicrosPerSecond);
  dt.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  dt.offset = offset;
  return dt;
}

Result<DateTime> AddMicros(const DateTime& dt, int64_t micros) {
  const int64_t wall = WallMicros(dt);
  if (micros > kMaxWallMicros - wall || micros < -wall) {
    return Status::InvalidArgument("date value out of range");
  }
  return FromWallMicros(wall + micros, dt.offset);
}

namespace {

class SystemZone final : public LocalZone {
 public:
  std::optional<int64_t> OffsetAt(int64_t unix_seconds) const override {
    const time_t t = static_cast<time_t>(unix_seconds);
    if (static_cast<int64_t>(t) != unix_seconds) return std::nullopt;
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return static_cast<int64_t>(local.tm_gmtoff);
  }
};

// Local wall-clock seconds (since 0001-01-01) at UTC second `u` (same base).
std::optional<int64_t> LocalAt(const LocalZone& zone, int64_t u) {
  const std::optional<int64_t> off = zone.OffsetAt(u - kUnixEpochDays * kSecondsPerDay);
  if (!off) return std::nullopt;
  return u + *off;
}

// The UTC second whose local wall clock reads `t`: the runtime's search.
// In a repeated hour `fold` false finds the earlier instant, true the later;
// in a skipped hour false gives the later candidate, true the earlier.
std::optional<int64_t> LocalToSeconds(const LocalZone& zone, int64_t t, bool fold) {
  constexpr int64_t kMaxFold = kSecondsPerDay;
  const std::optional<int64_t> lt = LocalAt(zone, t);
  if (!lt) return std::nullopt;
  const int64_t a = *lt - t;
  const int64_t u1 = t - a;
  const std::optional<int64_t> t1 = LocalAt(zone, u1);
  if (!t1) return std::nullopt;
  int64_t b = 0;
  if (*t1 == t) {
    const int64_t probe = fold ? u1 + kMaxFold : u1 - kMaxFold;
    const std::optional<int64_t> lt2 = LocalAt(zone, probe);
    if (!lt2) return std::nullopt;
    b = *lt2 - probe;
    if (a == b) return u1;
  } else {
    b = *t1 - u1;
  }
  const int64_t u2 = t - b;
  const std::optional<int64_t> t2 = LocalAt(zone, u2);
  if (!t2) return std::nullopt;
  if (*t2 == t) return u2;
  if (*t1 == t) return u1;
  // In the gap.
  return fold ? std::min(u1, u2) : std::max(u1, u2);
}

// The instant whose offset applies to local wall time `t` (fold 0): the
// earlier of the two readings where they differ, as the runtime's
// astimezone() picks the zone of a naive value.
std::optional<int64_t> LocalZoneInstant(const LocalZone& zone, int64_t t) {
  const std::optional<int64_t> first = LocalToSeconds(zone, t, false);
  if (!first) return std::nullopt;
  const std::optional<int64_t> second = LocalToSeconds(zone, t, true);
  if (!second) return std::nullopt;
  return *second < *first ? *second : *first;
}

}  // namespace

const LocalZone& SystemLocalZone() {
  static const SystemZone zone;
  return zone;
}

Result<int64_t> ToUtcMicros(const DateTime& dt, const LocalZone& zone) {
  const int64_t wall = WallMicros(dt);
  int64_t offset_micros = 0;
  if (dt.offset) {
    offset_micros = dt.offset->TotalMicros();
  } else {
    const int64_t wall_seconds = wall / kMicrosPerSecond;
    const std::optional<int64_t> u = LocalZoneInstant(zone, wall_seconds);
    if (!u) return Status::InvalidArgument("timestamp out of range for platform time_t");
    const std::optional<int64_t> off = zone.OffsetAt(*u - kUnixEpochDays * kSecondsPerDay);
    if (!off) return Status::InvalidArgument("timestamp out of range for platform time_t");
    offset_micros = *off * kMicrosPerSecond;
  }
  const int64_t utc = wall - offset_micros;
  if (utc < 0 || utc > kMaxWallMicros) return Status::InvalidArgument("date value out of range");
  return utc;
}

std::string IsoFormat(const DateTime& dt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day,
                dt.hour, dt.minute, dt.second);
  std::string out = buf;
  if (dt.microsecond != 0) AppendFraction(out, dt.microsecond);
  if (dt.offset) {
    int64_t total = dt.offset->TotalMicros();
    out.push_back(total < 0 ? '-' : '+');
    if (total < 0) total = -total;
    const int64_t whole = total / kMicrosPerSecond;
    const int micros = static_cast<int>(total % kMicrosPerSecond);
    Append2(out, static_cast<int>(whole / 3600));
    out.push_back(':');
    Append2(out, static_cast<int>(whole / 60 % 60));
    if (whole % 60 != 0 || micros != 0) {
      out.push_back(':');
      Append2(out, static_cast<int>(whole % 60));
      if (micros != 0) AppendFraction(out, micros);
    }
  }
  return out;
}

Result<std::string> FormatUtc(int64_t utc_micros) {
  Result<DateTime> dt = FromWallMicros(utc_micros, UtcOffset{});
  if (!dt.ok()) return dt.status();
  return IsoFormat(*dt);
}

Result<std::string> FormatUnixMicros(int64_t unix_micros) {
  constexpr int64_t kEpoch = kUnixEpochDays * kMicrosPerDay;
  if (unix_micros > kMaxWallMicros - kEpoch || unix_micros < -kEpoch) {
    return Status::InvalidArgument("date value out of range");
  }
  return FormatUtc(unix_micros + kEpoch);
}

Result<std::optional<std::string>> AddMicrosUtc(std::string_view ts, int64_t micros,
                                                const LocalZone& zone) {
  const std::optional<DateTime> parsed = ParseTimestamp(ts);
  if (!parsed) return std::optional<std::string>();
  Result<DateTime> moved = AddMicros(*parsed, micros);
  if (!moved.ok()) return moved.status();
  Result<int64_t> utc = ToUtcMicros(*moved, zone);
  if (!utc.ok()) return utc.status();
  Result<std::string> text = FormatUtc(*utc);
  if (!text.ok()) return text.status();
  return std::optional<std::string>(std::move(text).value());
}

Result<std::optional<std::string>> AddMicrosKeepingOffset(std::string_view ts, int64_t micros) {
  const std::optional<DateTime> parsed = ParseTimestamp(ts);
  if (!parsed) return std::optional<std::string>();
  Result<DateTime> moved = AddMicros(*parsed, micros);
  if (!moved.ok()) return moved.status();
  return std::optional<std::string>(IsoFormat(*moved));
}

Stamp MakeStamp(std::string_view text, const LocalZone& zone) {
  Stamp s;
  s.present = true;
  s.text = std::string(text);
  if (const std::optional<DateTime> dt = ParseTimestamp(text)) {
    Result<int64_t> utc = ToUtcMicros(*dt, zone);
    if (utc.ok()) s.instant = *utc;
  }
  return s;
}

int CompareStamps(const Stamp& a, const Stamp& b) {
  if (a.instant && b.instant) return *a.instant < *b.instant ? -1 : *a.instant > *b.instant ? 1 : 0;
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace quillon::trim
