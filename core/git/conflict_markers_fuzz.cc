// libFuzzer target: conflict-marker parsing, block rewriting and the
// editing-text conversion on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/git/conflict_markers.h"
#include "core/testing/fuzz_check.h"

using quillon::test::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  quillon::git::TextShape shape;
  const std::string text = quillon::git::ToEditingText(raw, &shape);
  Check(text.find('\r') == std::string::npos);
  Check(quillon::git::FromEditingText(text, shape).size() >= text.size());

  const auto blocks = quillon::git::ParseConflictMarkers(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    Check(blocks[i].index == i);
    Check(blocks[i].ours_start == blocks[i].start_line + 1);
    Check(blocks[i].theirs_start >= blocks[i].ours_start + blocks[i].ours.size() + 1);
    Check(!blocks[i].ours_label.empty());
    if (i) Check(blocks[i].start_line > blocks[i - 1].start_line);
  }
  const quillon::git::ConflictChoice choices[] = {quillon::git::ConflictChoice::kOurs,
                                                  quillon::git::ConflictChoice::kTheirs,
                                                  quillon::git::ConflictChoice::kBoth};
  const quillon::git::ConflictChoice choice = choices[size % 3];
  // The first, the last and one past the last block.
  for (std::size_t index :
       {std::size_t{0}, blocks.empty() ? 0 : blocks.size() - 1, blocks.size()}) {
    const auto out = quillon::git::ResolveConflictBlock(text, index, choice);
    Check(out.has_value() == (index < blocks.size()));
    if (out) Check(out->size() < text.size());
  }
  (void)quillon::git::HasConflictMarkerStrings(raw);
  return 0;
}
