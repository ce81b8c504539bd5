#include "core/git/git_numstat.h"

#include <limits>
#include <optional>

namespace quillon::git {
namespace {

struct CountField {
  int64_t value = 0;
  bool binary = false;
};

// One count: decimal digits (saturating), or "-" for a binary file.
std::optional<CountField> ParseCount(std::string_view text) {
  if (text == "-") return CountField{0, true};
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    value = value > (std::numeric_limits<int64_t>::max() - digit) / 10
                ? std::numeric_limits<int64_t>::max()
                : value * 10 + digit;
  }
  return CountField{value, false};
}

struct CountLine {
  FileChange change;
  std::string_view path;  // empty for a move: the paths follow as records
};

std::optional<CountLine> ParseCountLine(std::string_view record) {
  const size_t tab1 = record.find('\t');
  if (tab1 == std::string_view::npos) return std::nullopt;
  const size_t tab2 = record.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return std::nullopt;
  const auto added = ParseCount(record.substr(0, tab1));
  const auto deleted = ParseCount(record.substr(tab1 + 1, tab2 - tab1 - 1));
  if (!added || !deleted) return std::nullopt;
  CountLine line;
  line.change.binary = added->binary || deleted->binary;
  if (!line.change.binary) {
    line.change.additions = added->value;
    line.change.deletions = deleted->value;
  }
  line.path = record.substr(tab2 + 1);
  return line;
}

// The count line in `record`: the record itself, or else the first line of
// it that parses, when header text stands before it.
std::optional<CountLine> FindCountLine(std::string_view record) {
  if (auto line = ParseCountLine(record)) return line;
  for (size_t nl = record.find('\n'); nl != std::string_view::npos;
       nl = record.find('\n', nl + 1)) {
    if (auto line = ParseCountLine(record.substr(nl + 1))) return line;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FileChange> ParseNumstat(std::string_view output) {
  std::vector<std::string_view> records;
  while (!output.empty()) {
    const size_t nul = output.find('\0');
    records.push_back(output.substr(0, nul));
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
  }
  std::vector<FileChange> changes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::optional<CountLine> line = FindCountLine(records[i]);
    if (!line) continue;
    if (line->path.empty()) {
      if (i + 2 >= records.size()) break;  // a move cut short: no paths follow
      line->change.path = std::string(records[i + 1]) + " => " + std::string(records[i + 2]);
      i += 2;
    } else {
      line->change.path = std::string(line->path);
    }
    changes.push_back(std::move(line->change));
  }
  return changes;
}

}  // namespace quillon::git
