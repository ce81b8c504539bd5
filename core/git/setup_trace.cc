#include "core/git/setup_trace.h"

#include <string>

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

// git's quote_crlf undone; nullopt for an escape git never writes.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

struct Field {
  std::string_view key;
  std::optional<std::string_view> value;
};

}  // namespace

std::optional<RepoPlace> ParseSetupTrace(std::string_view trace) {
  Field fields[] = {{"setup: git_dir: ", {}},
                    {"setup: git_common_dir: ", {}},
                    {"setup: worktree: ", {}},
                    {"setup: cwd: ", {}}};
  for (const std::string_view line : text::SplitOn(trace, '\n')) {
    for (Field& field : fields) {
      if (field.value) continue;
      // The line starts with a time and git's source position, which hold
      // no "setup: ".
      const size_t at = line.find(field.key);
      if (at != std::string_view::npos && line.find("setup: ") == at) {
        field.value = line.substr(at + field.key.size());
      }
    }
  }
  if (!fields[0].value) return std::nullopt;
  RepoPlace place;
  const std::optional<std::string> cwd =
      fields[3].value ? Unescape(*fields[3].value) : std::nullopt;
  if (!cwd || cwd->empty() || cwd->front() != '/') return place;
  const std::optional<std::string> git_dir = Unescape(*fields[0].value);
  const std::optional<std::string> common_dir =
      fields[1].value ? Unescape(*fields[1].value) : std::optional<std::string>(git_dir);
  const std::optional<std::string> worktree =
      fields[2].value ? Unescape(*fields[2].value) : std::nullopt;
  if (!git_dir || git_dir->empty() || !common_dir || common_dir->empty() || !worktree) return place;
  if (*worktree != "(null)" && (worktree->empty() || worktree->front() != '/')) return place;
  place.git_dir = JoinPath(*cwd, *git_dir);
  place.common_dir = JoinPath(*cwd, *common_dir);
  if (*worktree != "(null)") place.top = *worktree;
  return place;
}

}  // namespace quillon::git
