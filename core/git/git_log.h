// Reading one page of `git log` into the commit entries the history view
// shows, and the page bounds a request asks for.
#ifndef QUILLON_CORE_GIT_GIT_LOG_H_
#define QUILLON_CORE_GIT_GIT_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::git {

struct CommitEntry {
  std::string hash;  // the first 8 characters of full_hash
  std::string full_hash;
  std::string author;
  std::string email;
  std::string date;  // author time, local, "YYYY-MM-DDTHH:MM:SS"
  std::int64_t timestamp = 0;
  std::string message;  // the subject line
};

// The log options that produce what ParseLog reads: one record per commit,
// each ended by NUL, fields separated by the unit separator (0x1F), which
// git never leaves inside a name or an address. A fixed text, no quoting
// needed.
inline constexpr char kLogFormatOptions[] = "-z --format=%H%x1f%an%x1f%ae%x1f%at%x1f%s";

// Records in order. A record that does not hold five fields with a decimal
// time stamp (an odd commit object, stray output) is skipped, so one bad
// commit never costs the whole page.
std::vector<CommitEntry> ParseLog(std::string_view output);

// `seconds` since the epoch as local date and time without zone; nullopt
// when the platform cannot represent it.
std::optional<std::string> LocalIsoTime(std::int64_t seconds);

// A whole decimal integer the way a query value is read: blanks around it,
// an optional sign, digits with single underscores between them. nullopt
// for anything else, out-of-range values included.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

struct LogPage {
  std::int64_t count = 20;
  std::int64_t offset = 0;
};

// The page a request asks for: both values are taken when both parse,
// otherwise both defaults. An absent value is its default.
LogPage ParseLogPage(const std::optional<std::string>& count,
                     const std::optional<std::string>& offset);

}  // namespace quillon::git

#endif  // QUILLON_CORE_GIT_GIT_LOG_H_
