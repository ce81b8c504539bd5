#include "core/git/git_log.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

constexpr char kFieldSep = '\x1f';

bool IsHash(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!text::IsAsciiDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// Splits at the first `max_splits` separators; the last field keeps the rest.
std::vector<std::string_view> SplitFields(std::string_view record, size_t max_splits) {
  std::vector<std::string_view> fields;
  while (fields.size() < max_splits) {
    const size_t sep = record.find(kFieldSep);
    if (sep == std::string_view::npos) break;
    fields.push_back(record.substr(0, sep));
    record.remove_prefix(sep + 1);
  }
  fields.push_back(record);
  return fields;
}

std::optional<CommitEntry> ParseRecord(std::string_view record) {
  const std::vector<std::string_view> f = SplitFields(record, 4);
  if (f.size() != 5 || !IsHash(f[0])) return std::nullopt;
  const std::optional<std::int64_t> stamp = ParseDecimal(f[3]);
  if (!stamp) return std::nullopt;
  std::optional<std::string> date = LocalIsoTime(*stamp);
  if (!date) return std::nullopt;
  CommitEntry entry;
  entry.full_hash = std::string(f[0]);
  entry.hash = entry.full_hash.substr(0, 8);
  entry.author = std::string(f[1]);
  entry.email = std::string(f[2]);
  entry.date = std::move(*date);
  entry.timestamp = *stamp;
  entry.message = std::string(f[4]);
  return entry;
}

}  // namespace

std::vector<CommitEntry> ParseLog(std::string_view output) {
  std::vector<CommitEntry> entries;
  while (!output.empty()) {
    const size_t end = output.find('\0');
    const std::string_view record = text::StripCSpace(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (record.empty()) continue;
    if (std::optional<CommitEntry> entry = ParseRecord(record))
      entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> LocalIsoTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return std::nullopt;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  text = text::StripCSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !text::IsAsciiDigit(text.front()) || !text::IsAsciiDigit(text.back()))
    return std::nullopt;
  // Accumulate as a negative number so the minimum value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  char prev = 0;
  for (const char c : text) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    if (!text::IsAsciiDigit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
    prev = c;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

LogPage ParseLogPage(const std::optional<std::string>& count,
                     const std::optional<std::string>& offset) {
  LogPage page;
  const std::optional<std::int64_t> c =
      count ? ParseDecimal(*count) : std::optional<std::int64_t>(20);
  const std::optional<std::int64_t> o =
      offset ? ParseDecimal(*offset) : std::optional<std::int64_t>(0);
  if (c && o) {
    page.count = *c;
    page.offset = *o;
  }
  return page;
}

}  // namespace quillon::git
