#include "core/git/conflict_markers.h"

#include <span>

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::git {
namespace {

// Every piece between line feeds, a last empty one included: blocks count
// lines exactly as the editor does.
std::vector<std::string_view> SplitAtLf(std::string_view text) { return text::SplitOn(text, '\n'); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool Begins(std::string_view line, std::string_view marker) {
  return line.substr(0, marker.size()) == marker;
}

std::string LabelOf(std::string_view marker_line) {
  std::string_view label = marker_line.substr(kStartMarker.size());
  // White space as a label trim sees it, the separator controls
  // 0x1C..0x1F included.
  label = text::StripPythonSpace(label);
  return std::string(label);
}

// Where one block's parts lie, as line positions (0-based, half-open).
struct BlockSpan {
  std::size_t start = 0;  // the start-marker line
  std::size_t ours_end = 0;
  bool has_base = false;
  std::size_t base_lines = 0;
  std::size_t theirs_begin = 0;
  std::size_t theirs_end = 0;
  std::optional<std::size_t> end_marker;
  std::size_t next = 0;  // first line after the block
};

// Reads the block whose start marker is at `pos`.
BlockSpan ScanBlock(const std::vector<std::string_view>& lines, std::size_t pos) {
  const std::size_t n = lines.size();
  BlockSpan span;
  span.start = pos++;
  while (pos < n && !Begins(lines[pos], kSeparator) && !Begins(lines[pos], kBaseMarker)) ++pos;
  span.ours_end = pos;
  if (pos < n && Begins(lines[pos], kBaseMarker)) {
    span.has_base = true;
    ++pos;
    while (pos < n && !Begins(lines[pos], kSeparator)) {
      ++pos;
      ++span.base_lines;
    }
  }
  if (pos < n && Begins(lines[pos], kSeparator)) ++pos;
  span.theirs_begin = pos;
  while (pos < n && !Begins(lines[pos], kEndMarker)) ++pos;
  span.theirs_end = pos;
  if (pos < n) span.end_marker = pos++;
  span.next = pos;
  return span;
}

// Calls `visit(span)` for each block in order; stops early when it returns
// false.
template <class Visit>
void ForEachBlock(const std::vector<std::string_view>& lines, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < lines.size()) {
    if (!Begins(lines[pos], kStartMarker)) {
      ++pos;
      continue;
    }
    const BlockSpan span = ScanBlock(lines, pos);
    if (!visit(span)) return;
    pos = span.next;
  }
}

// The lines [from, to) of `lines`.
std::span<const std::string_view> Slice(const std::vector<std::string_view>& lines,
                                        std::size_t from, std::size_t to) {
  return std::span(lines).subspan(from, to - from);
}

void AppendLines(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to,
                 std::vector<std::string_view>* out) {
  const std::span<const std::string_view> part = Slice(lines, from, to);
  out->insert(out->end(), part.begin(), part.end());
}

}  // namespace

std::vector<ConflictBlock> ParseConflictMarkers(std::string_view content) {
  const std::vector<std::string_view> lines = SplitAtLf(content);
  std::vector<ConflictBlock> blocks;
  ForEachBlock(lines, [&](const BlockSpan& span) {
    ConflictBlock block;
    block.index = blocks.size();
    block.start_line = span.start + 1;
    const std::span<const std::string_view> ours = Slice(lines, span.start + 1, span.ours_end);
    block.ours.assign(ours.begin(), ours.end());
    block.ours_start = span.start + 2;
    block.ours_label = LabelOf(lines[span.start]);
    if (block.ours_label.empty()) block.ours_label = "HEAD";
    const std::span<const std::string_view> theirs =
        Slice(lines, span.theirs_begin, span.theirs_end);
    block.theirs.assign(theirs.begin(), theirs.end());
    // Counted as if the separator followed directly when it is missing.
    block.theirs_start = span.start + 2 + block.ours.size() + 1;
    if (span.has_base) block.theirs_start += 1 + span.base_lines;
    if (span.end_marker) block.theirs_label = LabelOf(lines[*span.end_marker]);
    blocks.push_back(std::move(block));
    return true;
  });
  return blocks;
}

std::optional<ConflictChoice> ParseConflictChoice(std::string_view word) {
  if (word == "ours") return ConflictChoice::kOurs;
  if (word == "theirs") return ConflictChoice::kTheirs;
  if (word == "both") return ConflictChoice::kBoth;
  return std::nullopt;
}

std::optional<std::string> ResolveConflictBlock(std::string_view content, std::size_t index,
                                                ConflictChoice choice) {
  const std::vector<std::string_view> lines = SplitAtLf(content);
  std::optional<BlockSpan> chosen;
  std::size_t counter = 0;
  ForEachBlock(lines, [&](const BlockSpan& span) {
    if (counter++ != index) return true;
    chosen = span;
    return false;
  });
  if (!chosen) return std::nullopt;
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  AppendLines(lines, 0, chosen->start, &kept);
  if (choice != ConflictChoice::kTheirs)
    AppendLines(lines, chosen->start + 1, chosen->ours_end, &kept);
  if (choice != ConflictChoice::kOurs) {
    AppendLines(lines, chosen->theirs_begin, chosen->theirs_end, &kept);
  }
  AppendLines(lines, chosen->next, lines.size(), &kept);
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

std::string ToEditingText(std::string_view raw, TextShape* shape) {
  TextShape found;
  if (Begins(raw, kBom)) {
    found.bom = true;
    raw.remove_prefix(kBom.size());
  }
  const std::size_t first = raw.find_first_of("\r\n");
  if (first != std::string_view::npos && raw[first] == '\r') {
    found.eol = first + 1 < raw.size() && raw[first + 1] == '\n' ? "\r\n" : "\r";
  }
  if (shape) *shape = found;
  return NormalizeNewlines(raw);
}

std::string FromEditingText(std::string_view text, const TextShape& shape) {
  std::string raw;
  raw.reserve(text.size() + (shape.bom ? kBom.size() : 0));
  if (shape.bom) raw.append(kBom);
  for (const char c : text) {
    if (c == '\n') {
      raw.append(shape.eol);
    } else {
      raw.push_back(c);
    }
  }
  return raw;
}

bool HasConflictMarkerStrings(std::string_view text) {
  return text.find(kStartMarker) != std::string_view::npos &&
         text.find(kSeparator) != std::string_view::npos &&
         text.find(kEndMarker) != std::string_view::npos;
}

}  // namespace quillon::git
