#include "core/console/log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon::console {
namespace {

using Lines = std::vector<std::string>;

Lines FeedAll(LogLineSplitter& s, const std::vector<std::string>& pieces) {
  Lines out;
  for (const std::string& p : pieces) s.Feed(p, &out);
  return out;
}

TEST(DecodeUtf8Dropping, KeepsValidTextAndDropsIllFormedParts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "ab"},
      {"a\xe2\x82"
       "b",
       "ab"},                  // truncated three-byte sequence: one subpart
      {"\xed\xa0\x80x", "x"},  // a surrogate is ill-formed: three single bytes
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"\xc0\xaf", ""},  // overlong
      {"\xe2\x82", ""},  // ends inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUtf8Dropping(c.in), c.want) << c.in;
}

TEST(LogLineSplitter, LineEndsOfEveryKind) {
  LogLineSplitter s;
  EXPECT_EQ(FeedAll(s, {"a\nb\r\nc\rd\n\n"}), (Lines{"a", "b", "c", "d", ""}));
  EXPECT_EQ(s.held(), 0u);
}

TEST(LogLineSplitter, HoldsAPartialLineUntilItsEndArrives) {
  LogLineSplitter s;
  Lines out;
  s.Feed("first\nsec", &out);
  EXPECT_EQ(out, (Lines{"first"}));
  s.Feed("ond ha", &out);
  EXPECT_EQ(out, (Lines{"first"}));
  s.Feed("lf\n", &out);
  EXPECT_EQ(out, (Lines{"first", "second half"}));
}

TEST(LogLineSplitter, CrLfSplitBetweenReadsIsOneLineEnd) {
  LogLineSplitter s;
  EXPECT_EQ(FeedAll(s, {"a\r", "\nb\n"}), (Lines{"a", "b"}));
  LogLineSplitter t;
  EXPECT_EQ(FeedAll(t, {"a\r", "", "\n", "\n"}), (Lines{"a", ""}));
}

TEST(LogLineSplitter, MultiByteCharacterSplitAcrossReadsSurvives) {
  // "é" and "😀" each cut between their bytes.
  LogLineSplitter s;
  EXPECT_EQ(FeedAll(s, {"caf\xc3", "\xa9 \xf0\x9f", "\x98", "\x80\n"}),
            (Lines{"caf\xc3\xa9 \xf0\x9f\x98\x80"}));
}

TEST(LogLineSplitter, FlushGivesOutTheHeldLineOnce) {
  LogLineSplitter s;
  Lines out;
  s.Feed("done\nhalf", &out);
  s.Flush(&out);
  s.Flush(&out);
  EXPECT_EQ(out, (Lines{"done", "half"}));
}

TEST(LogLineSplitter, LongLineWithoutEndGoesOutInPiecesBetweenCharacters) {
  LogLineSplitter s(8);
  Lines out;
  // Nine bytes: seven ASCII then a two-byte character that would straddle the cap.
  s.Feed("abcdefg\xc3\xa9xyz", &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "abcdefg");
  EXPECT_LE(s.held(), 8u);
  s.Feed("\n", &out);
  EXPECT_EQ(out, (Lines{"abcdefg", "\xc3\xa9xyz"}));
}

TEST(LogLineSplitter, PiecesAreTheSameWhateverTheReadSizes) {
  const std::string text = "one\r\ntwo \xe2\x82\xac\rthree\n" + std::string(30, 'x') + "\nlast";
  const Lines whole = SplitLogText(text, 8);
  for (size_t step = 1; step < 7; ++step) {
    LogLineSplitter s(8);
    Lines out;
    for (size_t i = 0; i < text.size(); i += step) s.Feed(text.substr(i, step), &out);
    s.Flush(&out);
    EXPECT_EQ(out, whole) << "read size " << step;
  }
}

TEST(SplitLogText, CountsLinesLikeAReaderOfTheWholeFile) {
  EXPECT_EQ(SplitLogText(""), Lines{});
  EXPECT_EQ(SplitLogText("\n"), (Lines{""}));
  EXPECT_EQ(SplitLogText("a\n\n  b  "), (Lines{"a", "", "  b  "}));
}

}  // namespace
}  // namespace quillon::console
