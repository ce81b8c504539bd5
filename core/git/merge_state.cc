#include "core/git/merge_state.h"

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

// The state paths asked of git, in the order the probe prints them (after
// the top folder).
constexpr const char* kStateNames[] = {"MERGE_HEAD", "rebase-merge", "rebase-apply",
                                       "CHERRY_PICK_HEAD", "REVERT_HEAD"};

// The probe's output cut into the top folder and the state paths, one per
// line. A line feed is a legal character of a folder name, though: output
// of more lines is read from its end, where each state path ends in "/" +
// its name and all of them lie in one git folder D (TOP LF D/name1 LF ...
// LF D/name5). nullopt when it has neither shape.
std::optional<std::vector<std::string_view>> ProbeLines(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::string_view> lines = text::SplitOn(out, '\n');
  if (lines.size() == 1 + std::size(kStateNames)) return lines;
  if (lines.size() < 1 + std::size(kStateNames)) return std::nullopt;
  const std::string last = std::string("/") + kStateNames[std::size(kStateNames) - 1];
  if (out.size() < last.size() || out.substr(out.size() - last.size()) != last) return std::nullopt;
  const size_t dir_end = out.size() - last.size();
  // The shortest git folder first: one holding a line feed is tried after.
  for (size_t feed = out.rfind('\n', dir_end); feed != std::string_view::npos && feed > 0;
       feed = out.rfind('\n', feed - 1)) {
    const std::string_view dir = out.substr(feed + 1, dir_end - feed - 1);
    std::string tail;
    for (const char* name : kStateNames) tail.append("\n").append(dir).append("/").append(name);
    if (tail.size() >= out.size() || out.substr(out.size() - tail.size()) != tail) continue;
    lines = {out.substr(0, out.size() - tail.size())};
    size_t at = out.size() - tail.size() + 1;
    for (const char* name : kStateNames) {
      const size_t length = dir.size() + 1 + std::string_view(name).size();
      lines.push_back(out.substr(at, length));
      at += length + 1;
    }
    return lines;
  }
  return std::nullopt;
}

bool IsRebase(const OperationMarkers& m) { return m.rebase_merge || m.rebase_apply; }

}  // namespace

Args RepoProbeArgs() {
  Args args = {"rev-parse", "--show-toplevel"};
  for (const char* name : kStateNames) {
    args.push_back("--git-path");
    args.push_back(name);
  }
  return args;
}

std::optional<RepoProbe> ReadRepoProbe(std::string_view out, std::string_view folder) {
  const std::optional<std::vector<std::string_view>> parts = ProbeLines(out);
  if (!parts) return std::nullopt;
  const std::vector<std::string_view>& lines = *parts;
  for (const std::string_view line : lines) {
    if (line.empty()) return std::nullopt;
  }
  RepoProbe probe;
  probe.top = std::string(lines[0]);
  auto at = [&](std::size_t i) { return JoinPath(folder, lines[i]); };
  probe.markers.merge_head = IsRegularFile(at(1));
  probe.markers.rebase_merge = IsDirectory(at(2));
  probe.markers.rebase_apply = IsDirectory(at(3));
  probe.markers.cherry_pick_head = IsRegularFile(at(4));
  probe.markers.revert_head = IsRegularFile(at(5));
  return probe;
}

std::optional<std::string> MergeStateName(const OperationMarkers& m) {
  if (m.rebase_merge) return "rebase-interactive";
  if (m.rebase_apply) return "rebase";
  if (m.merge_head) return "merge";
  if (m.cherry_pick_head) return "cherry-pick";
  if (m.revert_head) return "revert";
  return std::nullopt;
}

std::optional<std::string> StepCommitRef(const OperationMarkers& m) {
  if (IsRebase(m)) return "REBASE_HEAD";
  if (m.merge_head) return std::nullopt;
  if (m.cherry_pick_head) return "CHERRY_PICK_HEAD";
  if (m.revert_head) return "REVERT_HEAD";
  return std::nullopt;
}

Args AbortArgs(const OperationMarkers& m) {
  if (IsRebase(m)) return {"rebase", "--abort"};
  if (m.cherry_pick_head) return {"cherry-pick", "--abort"};
  if (m.revert_head) return {"revert", "--abort"};
  return {"merge", "--abort"};
}

std::optional<FinishStep> FinishArgs(const OperationMarkers& m) {
  // "--continue" would open an editor for the message; "true" accepts it.
  if (IsRebase(m)) {
    return FinishStep{Finish::kContinue,
                      {"-c", "core.editor=true", "rebase", "--continue"},
                      {"rebase", "--skip"}};
  }
  if (m.cherry_pick_head) {
    return FinishStep{Finish::kContinue,
                      {"-c", "core.editor=true", "cherry-pick", "--continue"},
                      {"cherry-pick", "--skip"}};
  }
  if (m.revert_head) {
    return FinishStep{Finish::kContinue,
                      {"-c", "core.editor=true", "revert", "--continue"},
                      {"revert", "--skip"}};
  }
  if (m.merge_head) return FinishStep{Finish::kMergeCommit, {"commit", "--no-edit"}, {}};
  return std::nullopt;
}

std::vector<std::string> NulSeparatedNames(std::string_view out) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t nul = out.find('\0', from);
    if (nul == std::string_view::npos) nul = out.size();
    if (nul > from) names.emplace_back(out.substr(from, nul - from));
    from = nul + 1;
  }
  return names;
}

namespace {

// Calls `visit(code, path)` for each entry of a "status --porcelain -z"
// listing, skipping the original path that follows a rename or copy.
template <class Visit>
void ForEachStatusEntry(std::string_view out, Visit&& visit) {
  const std::vector<std::string> entries = NulSeparatedNames(out);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.size() < 4 || entry[2] != ' ') continue;
    const std::string_view code = std::string_view(entry).substr(0, 2);
    if (code[0] == 'R' || code[0] == 'C' || code[1] == 'R' || code[1] == 'C') ++i;
    visit(code, entry.substr(3));
  }
}

bool IsUnmergedCode(std::string_view code) {
  return code == "UU" || code == "AA" || code == "DU" || code == "UD";
}

}  // namespace

std::vector<std::string> WorkTreeChangedFromStatusZ(std::string_view out) {
  std::vector<std::string> paths;
  ForEachStatusEntry(out, [&](std::string_view code, std::string path) {
    if (code[1] == 'M' && !IsUnmergedCode(code)) paths.push_back(std::move(path));
  });
  return paths;
}

std::vector<std::string> UnmergedFromStatusZ(std::string_view out) {
  std::vector<std::string> paths;
  ForEachStatusEntry(out, [&](std::string_view code, std::string path) {
    if (IsUnmergedCode(code)) paths.push_back(std::move(path));
  });
  return paths;
}

}  // namespace quillon::git
