#include "core/git/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"

namespace quillon::git {
namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsKeyChar(int c) { return IsAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char Lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Reads the text a character at a time as git does: CR LF is one line
// feed, and the end of the text reads as a line feed too (with at_end()).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  int Next() {
    if (pos_ >= text_.size()) {
      at_end_ = true;
      return '\n';
    }
    const char c = text_[pos_++];
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      return '\n';
    }
    return static_cast<unsigned char>(c);
  }
  bool at_end() const { return at_end_; }
  size_t pos() const { return pos_; }
  void Skip(size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool at_end_ = false;
};

// A failure at the character just read: "bad config line N", with N the
// line that character is on (a line feed belongs to the line it ends).
Status BadLine(std::string_view text, const Reader& in) {
  size_t at = std::min(in.pos(), text.size());
  if (at > 0) --at;
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  return Status::InvalidArgument("bad config line " + std::to_string(line));
}

// After "[" and a section name up to the first blank: the quoted
// subsection, then "]" at once. Appends "." and the subsection to `name`.
bool ReadSubsection(Reader& in, int c, std::string* name) {
  do {
    if (c == '\n') return false;
    c = in.Next();
  } while (IsSpace(c));
  if (c != '"') return false;
  name->push_back('.');
  for (;;) {
    c = in.Next();
    if (c == '\n') return false;
    if (c == '"') break;
    if (c == '\\') {
      c = in.Next();
      if (c == '\n') return false;
    }
    name->push_back(static_cast<char>(c));
  }
  return in.Next() == ']';
}

// After "[": the section name in lower case (a dotted subsection with it),
// up to and including "]".
bool ReadHeader(Reader& in, std::string* name) {
  for (;;) {
    const int c = in.Next();
    if (in.at_end()) return false;
    if (c == ']') return true;
    if (IsSpace(c)) return ReadSubsection(in, c, name);
    if (!IsKeyChar(c) && c != '.') return false;
    name->push_back(Lower(c));
  }
}

// After "=": the value up to its line end, as git decodes it.
std::optional<std::string> ReadValue(Reader& in) {
  std::string value;
  bool quote = false;
  bool comment = false;
  size_t spaces = 0;
  for (;;) {
    int c = in.Next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (IsSpace(c) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.Next();
      switch (c) {
        case '\n':
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      value.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    value.push_back(static_cast<char>(c));
  }
}

// The line end a variable's range ends with: "\r\n", "\n" or "" (the end of
// the text).
std::string_view LineEndOf(std::string_view text, size_t begin, size_t end) {
  if (end > begin && text[end - 1] == '\n') {
    if (end - 1 > begin && text[end - 2] == '\r') return "\r\n";
    return "\n";
  }
  return "";
}

enum class Action { kKeep, kDrop, kReplace };

struct Change {
  size_t begin = 0;
  size_t end = 0;
  bool header = false;
  Action action = Action::kKeep;
  std::string replacement;  // kReplace: the variable's new text, its line end excluded
  std::string_view line_end;
};

// Applies `changes` (in text order) to `text`, keeping lines whole: a
// dropped variable or header takes its indentation and, alone on its line,
// its line end (a header also the comment after it); one that shares its
// line with something kept leaves that thing its line end.
std::string Apply(std::string_view text, const std::vector<Change>& changes) {
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const Change& change : changes) {
    if (change.action == Action::kKeep) continue;
    std::string_view gap = text.substr(cursor, change.begin - cursor);
    if (change.action == Action::kDrop) {
      while (!gap.empty() && (gap.back() == ' ' || gap.back() == '\t')) gap.remove_suffix(1);
    }
    out.append(gap);
    const bool line_start = out.empty() || out.back() == '\n';
    if (change.action == Action::kReplace) {
      out += change.replacement;
      out.append(change.line_end);
      cursor = change.end;
      continue;
    }
    size_t end = change.end;
    std::string_view line_end = change.line_end;
    if (change.header) {
      // What follows the header on its line: blanks, a comment, the line end.
      while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
      if (end < text.size() && (text[end] == '#' || text[end] == ';')) {
        while (end < text.size() && text[end] != '\n') ++end;
        // A comment's CR before its LF is part of the line end.
        if (end > change.end && text[end - 1] == '\r') --end;
      }
      if (text.compare(end, 2, "\r\n") == 0) {
        line_end = "\r\n";
        end += 2;
      } else if (end < text.size() && text[end] == '\n') {
        line_end = "\n";
        ++end;
      } else {
        line_end = "";
      }
    }
    if (!line_start) out.append(line_end);
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

// The sections' headers and variables in text order, each kept.
std::vector<Change> Changes(std::string_view text, const std::vector<ConfigSection>& sections) {
  std::vector<Change> changes;
  for (const ConfigSection& section : sections) {
    if (section.has_header) {
      changes.push_back(Change{section.begin, section.end, true, Action::kKeep, {}, {}});
    }
    for (const ConfigVariable& v : section.variables) {
      changes.push_back(
          Change{v.begin, v.end, false, Action::kKeep, {}, LineEndOf(text, v.begin, v.end)});
    }
  }
  return changes;
}

}  // namespace

Result<std::vector<ConfigSection>> ParseConfigText(std::string_view text) {
  std::vector<ConfigSection> sections(1);
  Reader in(text);
  // A UTF-8 byte order mark is skipped; a part of one is refused.
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t bom = 0;
  while (bom < kBom.size() && bom < text.size() && text[bom] == kBom[bom]) ++bom;
  if (bom == kBom.size()) {
    in.Skip(bom);
  } else if (bom > 0) {
    in.Skip(bom + 1);
    return BadLine(text, in);
  }
  bool comment = false;
  for (;;) {
    const size_t at = in.pos();
    const int c = in.Next();
    if (c == '\n') {
      if (in.at_end()) return sections;
      comment = false;
      continue;
    }
    if (comment || IsSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      ConfigSection section;
      section.has_header = true;
      section.begin = at;
      if (!ReadHeader(in, &section.name) || section.name.empty()) return BadLine(text, in);
      section.end = in.pos();
      sections.push_back(std::move(section));
      continue;
    }
    if (!IsAlpha(c)) return BadLine(text, in);
    ConfigVariable variable;
    variable.begin = at;
    std::string name(1, Lower(c));
    variable.name_end = in.pos();
    int next;
    for (;;) {
      next = in.Next();
      if (in.at_end() || !IsKeyChar(next)) break;
      name.push_back(Lower(next));
      variable.name_end = in.pos();
    }
    while (next == ' ' || next == '\t') next = in.Next();
    if (next != '\n') {
      if (next != '=') return BadLine(text, in);
      variable.value = ReadValue(in);
      if (!variable.value) return BadLine(text, in);
    }
    variable.end = in.pos();
    const ConfigSection& current = sections.back();
    variable.key = current.has_header ? current.name + "." + name : name;
    sections.back().variables.push_back(std::move(variable));
  }
}

Result<std::string> QuoteConfigValue(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\0':
        return Status::InvalidArgument("a configuration value cannot hold a NUL character");
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<DroppedVariables> DropConfigVariables(std::string_view text,
                                             const std::vector<std::string>& keys) {
  return DropConfigVariablesIf(text, [&](const ConfigVariable& v) {
    return std::find(keys.begin(), keys.end(), v.key) != keys.end();
  });
}

Result<DroppedVariables> DropConfigVariablesIf(
    std::string_view text, const std::function<bool(const ConfigVariable&)>& drop) {
  Result<std::vector<ConfigSection>> parsed = ParseConfigText(text);
  if (!parsed.ok()) return parsed.status();
  DroppedVariables result;
  std::vector<Change> changes = Changes(text, *parsed);
  size_t index = 0;
  for (const ConfigSection& section : *parsed) {
    Change* header = section.has_header ? &changes[index++] : nullptr;
    size_t kept = 0;
    size_t dropped = 0;
    for (const ConfigVariable& v : section.variables) {
      Change& change = changes[index++];
      if (!drop(v)) {
        ++kept;
        continue;
      }
      change.action = Action::kDrop;
      ++dropped;
      auto it = std::find_if(result.dropped.begin(), result.dropped.end(),
                             [&](const DroppedKey& d) { return d.key == v.key; });
      if (it == result.dropped.end()) {
        result.dropped.push_back(DroppedKey{v.key, {}});
        it = result.dropped.end() - 1;
      }
      it->values.push_back(v.value);
    }
    // A section this edit leaves empty goes too; one that was empty stays.
    if (header && dropped > 0 && kept == 0) header->action = Action::kDrop;
  }
  result.text = Apply(text, changes);
  return result;
}

Result<DroppedVariables> DropConfigSections(std::string_view text, std::string_view section) {
  Result<std::vector<ConfigSection>> parsed = ParseConfigText(text);
  if (!parsed.ok()) return parsed.status();
  std::vector<std::string> keys;
  for (const ConfigSection& s : *parsed) {
    if (!s.has_header || s.name != section) continue;
    for (const ConfigVariable& v : s.variables) {
      if (std::find(keys.begin(), keys.end(), v.key) == keys.end()) keys.push_back(v.key);
    }
  }
  if (keys.empty()) return DroppedVariables{std::string(text), {}};
  return DropConfigVariables(text, keys);
}

Result<std::string> ReplaceConfigValue(std::string_view text, std::string_view key,
                                       std::string_view old_value, std::string_view new_value) {
  Result<std::vector<ConfigSection>> parsed = ParseConfigText(text);
  if (!parsed.ok()) return parsed.status();
  Result<std::string> quoted = QuoteConfigValue(new_value);
  if (!quoted.ok()) return quoted.status();
  std::vector<Change> changes = Changes(text, *parsed);
  Change* chosen = nullptr;
  const ConfigVariable* variable = nullptr;
  size_t index = 0;
  for (const ConfigSection& section : *parsed) {
    if (section.has_header) ++index;
    for (const ConfigVariable& v : section.variables) {
      Change& change = changes[index++];
      if (v.key == key && v.value && *v.value == old_value) {
        chosen = &change;
        variable = &v;
      }
    }
  }
  if (!chosen) return Status::NotFound("no " + std::string(key) + " with that value");
  chosen->action = Action::kReplace;
  chosen->replacement =
      std::string(text.substr(variable->begin, variable->name_end - variable->begin)) + " = " +
      *quoted;
  return Apply(text, changes);
}

namespace {

std::vector<OriginEntry> ParseListing(std::string_view output, bool scoped) {
  std::vector<OriginEntry> entries;
  while (!output.empty()) {
    std::string scope;
    if (scoped) {
      const size_t scope_end = output.find('\0');
      if (scope_end == std::string_view::npos) break;
      scope = std::string(output.substr(0, scope_end));
      output.remove_prefix(scope_end + 1);
    }
    const size_t origin_end = output.find('\0');
    if (origin_end == std::string_view::npos) break;
    const size_t record_end = output.find('\0', origin_end + 1);
    if (record_end == std::string_view::npos) break;
    OriginEntry entry;
    entry.scope = std::move(scope);
    entry.origin = std::string(output.substr(0, origin_end));
    const std::string_view record = output.substr(origin_end + 1, record_end - origin_end - 1);
    const size_t key_end = record.find('\n');
    entry.key = std::string(record.substr(0, key_end));
    if (key_end != std::string_view::npos) entry.value = std::string(record.substr(key_end + 1));
    entries.push_back(std::move(entry));
    output.remove_prefix(record_end + 1);
  }
  return entries;
}

}  // namespace

std::vector<OriginEntry> ParseOriginListing(std::string_view output) {
  return ParseListing(output, false);
}

std::vector<OriginEntry> ParseScopedOriginListing(std::string_view output) {
  return ParseListing(output, true);
}

std::string OriginFile(std::string_view origin) {
  static constexpr std::string_view kFile = "file:";
  if (origin.substr(0, kFile.size()) != kFile) return std::string();
  return std::string(origin.substr(kFile.size()));
}

namespace {

Status Errno(const std::string& what, const std::string& path, int error) {
  return Status::IoError(what + " " + path + ": " + strerror(error), error);
}

// Removes the lock file unless it was renamed into place.
class LockFile {
 public:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  ~LockFile() {
    if (fd_ >= 0) close(fd_);
    if (held_) unlink(path_.c_str());
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  Status Take() {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (errno == EEXIST) {
        return Status::Conflict("Unable to create '" + path_ +
                                "': File exists (another git process seems to be writing it)");
      }
      return Errno("cannot create", path_, errno);
    }
    held_ = true;
    return Status::OK();
  }

  Status Write(std::string_view bytes, mode_t mode) {
    if (fchmod(fd_, mode & 07777) != 0) return Errno("cannot set the mode of", path_, errno);
    if (const int error = WriteAll(fd_, bytes); error != 0)
      return Errno("cannot write", path_, error);
    if (fsync(fd_) != 0) return Errno("cannot write", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return Errno("cannot write", path_, errno);
    return Status::OK();
  }

  Status CommitTo(const std::string& target) {
    if (rename(path_.c_str(), target.c_str()) != 0) return Errno("cannot replace", target, errno);
    held_ = false;
    return Status::OK();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// The whole regular file at `path` (never through a link), with its status.
Result<std::string> ReadConfigFile(const std::string& path, struct stat* info) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errno("cannot read", path, errno);
  std::string bytes;
  Status failed;
  if (fstat(fd, info) != 0) {
    failed = Errno("cannot read", path, errno);
  } else if (!S_ISREG(info->st_mode)) {
    failed = Status::InvalidArgument(path + " is not a regular file; not edited");
  } else if (static_cast<size_t>(info->st_size) > kConfigFileBudget) {
    failed = Status::InvalidArgument(path + " is larger than " + std::to_string(kConfigFileBudget) +
                                     " bytes; not edited");
  } else {
    const int error = ReadAll(fd, &bytes, kConfigFileBudget);
    if (error != 0) {
      failed = Errno("cannot read", path, error);
    } else if (bytes.size() > kConfigFileBudget) {  // it grew while read
      failed = Status::InvalidArgument(path + " is larger than " +
                                       std::to_string(kConfigFileBudget) + " bytes; not edited");
    }
  }
  close(fd);
  if (!failed.ok()) return failed;
  return bytes;
}

}  // namespace

Status EditConfigFile(const std::string& path, const ConfigEdit& edit) {
  return EditConfigFile(path, edit, ConfigLink::kRefuse);
}

Status EditConfigFile(const std::string& named, const ConfigEdit& edit, ConfigLink link) {
  return EditConfigFile(named, edit, link, nullptr);
}

Status EditConfigFile(const std::string& named, const ConfigEdit& edit, ConfigLink link,
                      const BeforeReplace& before_replace) {
  std::string path = named;
  struct stat link_info {};
  if (lstat(path.c_str(), &link_info) != 0) {
    if (errno == ENOENT) return Status::NotFound("no file " + path);
    return Errno("cannot read", path, errno);
  }
  if (S_ISLNK(link_info.st_mode) && link == ConfigLink::kFollow) {
    // git locks and replaces the file the link leads to, keeping the link.
    path = RealPath(named);
    if (path.empty()) return Status::NotFound("no file " + named + " (a link leading nowhere)");
    if (lstat(path.c_str(), &link_info) != 0) return Errno("cannot read", path, errno);
  }
  if (S_ISLNK(link_info.st_mode)) {
    return Status::InvalidArgument(path + " is a symbolic link; not edited");
  }
  if (!S_ISREG(link_info.st_mode)) {
    return Status::InvalidArgument(path + " is not a regular file; not edited");
  }
  LockFile lock(path + ".lock");
  if (Status taken = lock.Take(); !taken.ok()) return taken;
  // Read under the lock, so no git writing meanwhile is overwritten.
  struct stat info {};
  Result<std::string> current = ReadConfigFile(path, &info);
  if (!current.ok()) return current.status();
  Result<std::optional<std::string>> edited = edit(*current);
  if (!edited.ok()) return edited.status();
  if (!*edited) return Status::OK();
  if (Status written = lock.Write(**edited, info.st_mode); !written.ok()) return written;
  if (before_replace) {
    if (Status ready = before_replace(*current, **edited); !ready.ok()) return ready;
  }
  return lock.CommitTo(path);
}

}  // namespace quillon::git
