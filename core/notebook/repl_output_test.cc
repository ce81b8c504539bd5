#include "core/notebook/repl_output.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::notebook {
namespace {

// The lines a cell prints that look like the interpreter's prompts or its
// banner: the kernel writes neither, so each is the cell's own.
const char* const kLookAlikes[] = {
    ">>> 1 + 1\n",
    "... continued\n",
    "...\n",
    ">>>\n",
    ">>> >>> >>> \n",
    "... ...   indented\n",
    ">>>x\n",
    ">>> ",
    "Python 3.12.1 (main) [GCC 12.2.0] on linux\n",
    "Type \"help\", \"copyright\" for more\n",
    "  Copyright (c) 2001\n",
    "3.12.1 [Clang 15]\n",
    "Python 3 is here\n",
};

TEST(CleanReplOutputTest, EveryLineButABlankOneIsKeptUnchanged) {
  for (const char* line : kLookAlikes) EXPECT_EQ(CleanReplOutput(line), line) << line;
  for (const char* blank : {"", "\n", "   \n", " \t\f\n", "   "})
    EXPECT_EQ(CleanReplOutput(blank), "") << blank;
  EXPECT_EQ(CleanReplOutput("  x\n"), "  x\n");
}

TEST(SentinelTest, OnlyAWholeSentinelIsOne) {
  EXPECT_EQ(MakeSentinel("89abcdef"), "__NB_DONE_89abcdef__");
  EXPECT_TRUE(IsSentinel("__NB_DONE_0123abcd__"));
  for (const char* other :
       {"__NB_DONE_0123ABCD__", "__NB_DONE_0123abc__", "__NB_DONE_0123abcd__!",
        " __NB_DONE_0123abcd__", "__NB_DONE_0123abcdx_", "__NB_READY_0123abcd__", ""}) {
    EXPECT_FALSE(IsSentinel(other)) << other;
  }
}

TEST(CellInputTest, Base64AndTheEndMarkerCall) {
  EXPECT_EQ(text::Base64Encode(""), "");
  EXPECT_EQ(text::Base64Encode("f"), "Zg==");
  EXPECT_EQ(text::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(text::Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(text::Base64Encode("\xff\xfe\xfd\xfc"), "//79/A==");
  // The end is marked by the set-up's function, quietly: a cell that took
  // it away shows no error of ours.
  EXPECT_EQ(BuildCellInput("print(1)", "__NB_DONE_00000001__"),
            "try: __notebook_dup2__(__notebook_null__, 0) or None; "
            "exec(__import__('base64').b64decode('cHJpbnQoMSk=').decode())\n"
            "finally: __notebook_dup2__(__notebook_input__, 0) or None\n\n"
            "try: __notebook_mark__(b'__NB_DONE_00000001__')\n"
            "except BaseException: pass\n\n");
}

TEST(CellInputTest, TheProbeIsOneStatementThatMakesTheWriterForItsChannel) {
  const std::string probe = BuildEndProbe("__NB_DONE_0000abcd__", 1023, 98765);
  EXPECT_EQ(probe.rfind("exec(compile('", 0), 0u);
  EXPECT_EQ(probe.find('\n'), probe.size() - 1);
  for (const char* part : {"fd=1023, ino=98765,", "mark(b\\'__NB_DONE_0000abcd__\\')",
                           "__main__.__dict__.pop(\\'__notebook_mark__\\', None)"}) {
    EXPECT_NE(probe.find(part), std::string::npos) << part;
  }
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

struct Pieces {
  std::vector<std::string> texts;
  std::vector<bool> more;
  LineSplitter::Sink Sink() {
    return [this](std::string text, bool continued) {
      texts.push_back(std::move(text));
      more.push_back(continued);
    };
  }
};

std::vector<std::string> Split(std::initializer_list<std::string_view> chunks,
                               size_t max_line = 1 << 20) {
  LineSplitter splitter(max_line);
  Pieces pieces;
  for (std::string_view c : chunks) splitter.Feed(c, pieces.Sink());
  splitter.Finish(pieces.Sink());
  return pieces.texts;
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
  LineSplitter splitter(4);
  Pieces pieces;
  splitter.Feed("abc\xc3\xa9xyz\nnext\n", pieces.Sink());
  EXPECT_EQ(pieces.texts, (std::vector<std::string>{"abc", "\xc3\xa9xy", "z\n", "next\n"}));
  EXPECT_EQ(pieces.more, (std::vector<bool>{false, true, true, false}));
}

TEST(LineSplitterTest, APieceIsCutOnlyOnceTheLineGoesOnPastIt) {
  // (line length, pieces): a line of exactly a piece is one, line end and all.
  const struct {
    size_t length;
    std::vector<std::string> want;
  } cases[] = {
      {3, {"xxx\n"}},
      {4, {"xxxx\n"}},
      {5, {"xxxx", "x\n"}},
      {8, {"xxxx", "xxxx\n"}},
      {9, {"xxxx", "xxxx", "x\n"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, c.length + 1}) {
      const std::string input = std::string(c.length, 'x') + "\n";
      LineSplitter splitter(4);
      Pieces pieces;
      for (size_t at = 0; at < input.size(); at += chunk)
        splitter.Feed(std::string_view(input).substr(at, chunk), pieces.Sink());
      EXPECT_EQ(pieces.texts, c.want) << c.length << " " << chunk;
      for (size_t i = 0; i < pieces.more.size(); ++i) EXPECT_EQ(pieces.more[i], i > 0);
    }
  }
}

TEST(LineSplitterTest, EndLineEndsWhatIsUnfinishedAndNothingElse) {
  LineSplitter splitter(4);
  Pieces pieces;
  splitter.EndLine(pieces.Sink());  // nothing begun
  splitter.Feed("ab", pieces.Sink());
  splitter.EndLine(pieces.Sink());
  splitter.Feed("cdefg", pieces.Sink());  // a long line, cut once
  splitter.EndLine(pieces.Sink());
  splitter.Feed("h\r", pieces.Sink());  // its line ended; a LF now starts a line of its own
  splitter.EndLine(pieces.Sink());
  splitter.Feed("\ni\n", pieces.Sink());
  EXPECT_EQ(pieces.texts, (std::vector<std::string>{"ab\n", "cdef", "g\n", "h\n", "\n", "i\n"}));
  EXPECT_EQ(pieces.more, (std::vector<bool>{false, false, true, false, false, false}));
}

// What a cleaner sends for `line` cut into pieces of `piece` bytes: the
// texts joined, or nothing.
std::optional<std::string> CleanInPieces(const std::string& line, size_t piece,
                                         LineCleaner cleaner = LineCleaner()) {
  std::optional<std::string> sent;
  for (size_t at = 0; at < line.size(); at += piece) {
    const std::optional<std::string_view> text =
        cleaner.Take(std::string_view(line).substr(at, piece), at > 0, true);
    if (text) sent = sent.value_or("") + std::string(*text);
  }
  // A last line without its end: decided as it stands once the stream ends.
  if (!line.empty() && line.back() != '\n') {
    if (const std::optional<std::string_view> text = cleaner.Settle())
      sent = sent.value_or("") + std::string(*text);
  }
  return sent;
}

TEST(LineCleanerTest, ALineInPiecesIsCleanedAsTheWholeLine) {
  const std::string lines[] = {
      "hello\n",
      ">>> hello\n",
      ">>> >>> >>> \n",
      "... ...   indented\n",
      ">>>x\n",
      "   \n",
      "\n",
      "Python 3.12.1 (main) [GCC 12.2.0] on linux\n",
      "Type \"help\", \"copyright\" for more\n",
      "  Copyright (c) 2001\n",
      "3.12.1 [Clang 15]\n",
      "Python rocks\n",
      "a b [GCC\n",
      ">>>>\n",
      "....\n",
      ">> x\n",
      ". . .\n",
      ">>> >>> Python 3.9\n",
      "word [GC\n",
      "Python \n",
      "\t\x0b x [Clang\n",
      "abc\tdef [GCC\n",
      "__NB_DONE_0123abcd__\n",
      "x",
      ">>> ",
      "   ",
  };
  for (const std::string& line : lines) {
    const std::string_view whole = CleanReplView(line);
    const std::optional<std::string> want =
        whole.empty() ? std::nullopt : std::optional<std::string>(whole);
    for (size_t piece = 1; piece <= line.size(); ++piece) {
      EXPECT_EQ(CleanInPieces(line, piece), want) << "'" << line << "' in pieces of " << piece;
    }
  }
}

TEST(LineCleanerTest, WhatItHoldsIsBounded) {
  // Leading white space past the hold is left out.
  EXPECT_EQ(CleanInPieces(std::string(10, ' ') + "x\n", 3, LineCleaner(4)), "    x\n");
  EXPECT_EQ(CleanInPieces(std::string(10, ' ') + "\n", 3, LineCleaner(4)), std::nullopt);
  EXPECT_EQ(CleanInPieces("abcdefgh [GCC\n", 2, LineCleaner(4)), "abcdefgh [GCC\n");
}

TEST(LineCleanerTest, ALineIsAdmittedOnceAndThenSentWhole) {
  LineCleaner cleaner;
  EXPECT_EQ(cleaner.Take("a first ", false, true), "a first ");
  EXPECT_EQ(cleaner.Take("piece", true, false), "piece");  // admitted before
  EXPECT_FALSE(cleaner.refused());
  EXPECT_EQ(cleaner.Take(" ends\n", true, false), " ends\n");
  EXPECT_EQ(cleaner.Take("a refused ", false, false), std::nullopt);
  EXPECT_TRUE(cleaner.refused());
  EXPECT_EQ(cleaner.Take("all of it\n", true, true), std::nullopt);
  EXPECT_FALSE(cleaner.refused());  // said once per line
  // A blank line is no refusal: it would not have been shown.
  EXPECT_EQ(cleaner.Take("  \n", false, false), std::nullopt);
  EXPECT_FALSE(cleaner.refused());
  // The start of a line may take more than one piece to judge: the piece
  // that decides says whether it may go.
  EXPECT_EQ(cleaner.Take("  ", false, false), std::nullopt);
  EXPECT_EQ(cleaner.Take(" word\n", true, true), "   word\n");
  // A line whose start went to someone else: sent, or not, as it is.
  LineCleaner fresh;
  EXPECT_EQ(fresh.Take(">>> rest\n", true, true), ">>> rest\n");
  EXPECT_EQ(fresh.Take(">>> next\n", false, true), ">>> next\n");
  // A start still open when the kernel died is white space alone: dropped.
  LineCleaner open;
  EXPECT_EQ(open.Take("   ", false, true), std::nullopt);
  EXPECT_EQ(open.Settle(), std::nullopt);
  EXPECT_EQ(open.Take(">>> x\n", false, true), ">>> x\n");
}

}  // namespace
}  // namespace quillon::notebook
