#include "core/notebook/repl_output.h"

#include <gtest/gtest.h>

#include "core/base/decode.h"

namespace quillon::notebook {
namespace {

TEST(CleanReplOutputTest, PromptsBannersAndBlanks) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"hello\n", "hello\n"},
      {">>> hello\n", "hello\n"},
      {">>> >>> >>> \n", ""},
      {"... ...   indented\n", "  indented\n"},
      {">>>x\n", "x\n"},
      {"   \n", ""},
      {"\n", ""},
      {"Python 3.12.1 (main) [GCC 12.2.0] on linux\n", ""},
      {"Type \"help\", \"copyright\" for more\n", ""},
      {"  Copyright (c) 2001\n", ""},
      {"3.12.1 [Clang 15]\n", ""},
      {"Python rocks\n", "Python rocks\n"},
      {"a b [GCC\n", "a b [GCC\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanReplOutput(c.text), c.want) << c.text;
}

TEST(SentinelTest, RemovesEveryMarkerShape) {
  bool found = false;
  EXPECT_EQ(RemoveSentinels(">>> __NB_DONE_0123abcd__\n", &found), ">>> \n");
  EXPECT_TRUE(found);
  EXPECT_EQ(RemoveSentinels("a__NB_DONE_ffffffff____NB_DONE_00000000__b", &found), "ab");
  EXPECT_TRUE(found);
  for (const char* kept : {"__NB_DONE_0123ABCD__", "__NB_DONE_0123abc__", "__NB_DONE_", "plain"}) {
    EXPECT_EQ(RemoveSentinels(kept, &found), kept);
    EXPECT_FALSE(found) << kept;
  }
  EXPECT_EQ(MakeSentinel("89abcdef"), "__NB_DONE_89abcdef__");
}

TEST(CellInputTest, Base64AndBothEndMarkers) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
  // The marker line calls the set-up's function: the interpreter reads
  // one short line after each cell.
  EXPECT_EQ(BuildCellInput("print(1)", "__NB_DONE_00000001__"),
            "try: __notebook_dup2__(__notebook_null__, 0) or None; "
            "exec(__import__('base64').b64decode('cHJpbnQoMSk=').decode())\n"
            "finally: __notebook_dup2__(__notebook_input__, 0) or None\n\n\n"
            "__notebook_mark__(b'__NB_DONE_00000001__')\n");
}

TEST(CellInputTest, FlaggedMarkersAreRemovedWithTheirFlag) {
  bool found = false;
  EXPECT_EQ(RemoveSentinels(">>> __NB_DONE_0000abcd__!\n", &found), ">>> \n");
  EXPECT_TRUE(found);
  EXPECT_EQ(RemoveSentinels("x!__NB_DONE_0000abcd__!!\n", &found), "x!!\n");
}

TEST(EventFrameTest, JsonLikeTheInterpreterWritesIt) {
  EXPECT_EQ(EventFrame("stdout", "hi \"x\" \\ é\n\t\x01\r\b\f\x7f"),
            "data: {\"type\": \"stdout\", \"text\": \"hi \\\"x\\\" \\\\ "
            "é\\n\\t\\u0001\\r\\b\\f\x7f\"}\n\n");
  EXPECT_EQ(EventFrame("stderr", "\xff"),
            "data: {\"type\": \"stderr\", \"text\": \"\xef\xbf\xbd\"}\n\n");
  EXPECT_EQ(CountCodePoints("aé名😀"), 4u);
}

TEST(EventFrameTest, EscapesAtEveryPositionOfALongRun) {
  // The bulk copy takes sixteen, then eight bytes at a time: a byte that
  // needs a look must be seen wherever it stands, in any block or the tail.
  for (const std::string special :
       {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xff", "\xe4\xb8"}) {
    for (size_t at = 0; at < 70; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(69 - at, 'b');
      const std::string json = JsonString(text);
      std::string want = "\"" + std::string(at, 'a');
      if (special == "\"")
        want += "\\\"";
      else if (special == "\\")
        want += "\\\\";
      else if (special == "\n")
        want += "\\n";
      else if (special == "\x01")
        want += "\\u0001";
      else if (special == "\xff" || special == "\xe4\xb8")
        want += "\xef\xbf\xbd";
      else
        want += special;
      want += std::string(69 - at, 'b') + "\"";
      EXPECT_EQ(json, want) << at;
    }
  }
  EXPECT_EQ(CountCodePoints(std::string(17, 'a') + "\xc3\xa9" + std::string(9, '\xe4')), 27u);
}

std::vector<std::string> Split(std::initializer_list<std::string_view> chunks,
                               size_t max_line = 1 << 20) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  for (std::string_view c : chunks) splitter.Feed(c, &lines);
  splitter.Finish(&lines);
  return lines;
}

TEST(LineSplitterTest, UniversalLineEndsAcrossChunks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split({"a\nb\r\nc\rd"}), (V{"a\n", "b\n", "c\n", "d"}));
  EXPECT_EQ(Split({"a\r", "\nb\n"}), (V{"a\n", "b\n"}));
  EXPECT_EQ(Split({"a\r", "\r", "b"}), (V{"a\n", "\n", "b"}));
  EXPECT_EQ(Split({"ab", "c\n", ""}), (V{"abc\n"}));
  EXPECT_EQ(Split({"ok \xff\xfe bad\n"}), (V{"ok \xef\xbf\xbd\xef\xbf\xbd bad\n"}));
  EXPECT_EQ(Split({}), V{});
}

TEST(LineSplitterTest, AnyChunkingGivesTheSameLines) {
  const std::string input =
      "one\r\ntwo\rthree\n\xc3\xa9t\xc3\xa9 \xff\n\r\n" + std::string(70, 'z') + "\nlast";
  const std::vector<std::string> whole = Split({input}, 32);
  EXPECT_EQ(whole.front(), "one\n");
  EXPECT_EQ(whole.back(), "last");
  for (size_t a = 0; a <= input.size(); ++a) {
    for (size_t b = a; b <= input.size(); b += 7) {
      EXPECT_EQ(Split({std::string_view(input).substr(0, a),
                       std::string_view(input).substr(a, b - a), std::string_view(input).substr(b)},
                      32),
                whole)
          << a << " " << b;
    }
  }
}

TEST(LineSplitterTest, LongLinesComeInPiecesWithoutSplittingACharacter) {
  const std::vector<std::string> lines = Split({"abc\xc3\xa9xyz\n"}, 4);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "abc");
  EXPECT_EQ(lines[1], "\xc3\xa9xy");
  EXPECT_EQ(lines[2], "z\n");
}

}  // namespace
}  // namespace quillon::notebook
