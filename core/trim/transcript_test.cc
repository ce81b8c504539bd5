#include "core/trim/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::trim {
namespace {

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Transcript, LinesJoinedByLineFeeds) {
  const std::vector<TranscriptEntry> entries = {
      {"user", "hello"}, {"assistant", ""}, {"None", "x"}, {"", "y"}, {"tool_result", "done"}};
  EXPECT_EQ(BuildTranscript(entries), "[user] hello\n[None] x\n[] y\n[tool_result] done");
  EXPECT_EQ(BuildTranscript({}), "");
  const std::vector<TranscriptEntry> empty_only = {{"user", ""}, {"assistant", ""}};
  EXPECT_EQ(BuildTranscript(empty_only), "");
}

TEST(Transcript, ContentCutAtCodePoints) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {Repeat("a", 2000), Repeat("a", 2000)},
      {Repeat("a", 2001), Repeat("a", 2000) + "..."},
      {Repeat("中", 2000), Repeat("中", 2000)},
      {Repeat("中", 2001), Repeat("中", 2000) + "..."},
      {Repeat("😀", 1999) + "ab", Repeat("😀", 1999) + "a..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CutContent(c.content), c.want) << c.content.size();
}

TEST(Transcript, WholeTextKeepsItsLastCharacters) {
  // "[u] " (4) + content: 8000 characters exactly stay whole.
  const std::vector<TranscriptEntry> exact = {{"u", Repeat("a", 1996)},
                                              {"u", Repeat("b", 1995)},
                                              {"u", Repeat("c", 1995)},
                                              {"u", Repeat("d", 1995)}};
  const std::string whole = BuildTranscript(exact);
  EXPECT_EQ(CountCodePoints(whole), 8000u);
  // One character more: the first one goes and the note follows.
  std::vector<TranscriptEntry> over = exact;
  over[0].content += "a";
  const std::string cut = BuildTranscript(over);
  EXPECT_EQ(CountCodePoints(cut), 8030u);
  EXPECT_EQ(cut.substr(0, 4), "u] a");
  EXPECT_EQ(cut.substr(cut.size() - kOmittedNote.size()), kOmittedNote);
  // The cut counts characters, not bytes.
  std::vector<TranscriptEntry> wide = {{"u", Repeat("中", 1999)},
                                       {"u", Repeat("中", 1999)},
                                       {"u", Repeat("中", 1999)},
                                       {"u", Repeat("中", 1999)},
                                       {"u", Repeat("中", 10)}};
  const std::string wide_cut = BuildTranscript(wide);
  EXPECT_EQ(CountCodePoints(wide_cut), 8030u);
  EXPECT_EQ(wide_cut.substr(0, 3), "中");
}

TEST(Transcript, ExtractPositions) {
  struct Case {
    size_t count;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {0}},
      {8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {9, {0, 1, 2, 4, 5, 6, 7, 8}},
      {20, {0, 1, 2, 15, 16, 17, 18, 19}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractPositions(c.count), c.want) << c.count;
}

}  // namespace
}  // namespace quillon::trim
