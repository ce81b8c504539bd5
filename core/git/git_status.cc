#include "core/git/git_status.h"

#include "core/base/path_contain.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

std::string BranchFrom(std::string_view line) {
  std::string_view rest = text::StripCSpace(line.substr(2));
  const size_t dots = rest.find("...");
  if (dots != std::string_view::npos) rest = rest.substr(0, dots);
  return std::string(rest);
}

void AddEntry(std::string_view line, StatusReport* report) {
  const char x = line[0];
  const char y = line[1];
  std::string path = line.size() > 3 ? std::string(line.substr(3)) : std::string();
  if (x == '?' && y == '?') {
    report->untracked.push_back({std::move(path), 0});
  } else if (x != ' ') {
    report->staged.push_back({std::move(path), x});
  } else {
    report->changed.push_back({std::move(path), y});
  }
}

}  // namespace

StatusReport ParseStatus(std::string_view porcelain) {
  StatusReport report;
  for (const std::string_view line : text::SplitOn(text::StripCSpace(porcelain), '\n')) {
    if (line.substr(0, 2) == "##") {
      report.branch = BranchFrom(line);
    } else if (line.size() >= 2) {
      AddEntry(line, &report);
    }
  }
  return report;
}

}  // namespace quillon::git
