#include "core/git/conflict_markers.h"

#include <gtest/gtest.h>

#include <random>

namespace quillon::git {
namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string s = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "," : "") + lines[i];
  return s + "]";
}

// One block in a compact form: start,ours_start,theirs_start ours-label
// theirs-label [ours] [theirs].
std::string Show(const ConflictBlock& b) {
  return std::to_string(b.index) + ":" + std::to_string(b.start_line) + "," +
         std::to_string(b.ours_start) + "," + std::to_string(b.theirs_start) + " " + b.ours_label +
         "|" + b.theirs_label + " " + Join(b.ours) + Join(b.theirs);
}

std::string ShowAll(std::string_view text) {
  std::string s;
  for (const ConflictBlock& b : ParseConflictMarkers(text)) s += (s.empty() ? "" : " ; ") + Show(b);
  return s;
}

TEST(ConflictMarkersTest, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"two-way", "x\n<<<<<<< HEAD\na\n=======\nb\nc\n>>>>>>> main\ny\n",
       "0:2,3,5 HEAD|main [a][b,c]"},
      {"diff3", "x\n<<<<<<< HEAD\na\n||||||| base\nb\nb\n=======\nc\n>>>>>>> main\ny\n",
       "0:2,3,8 HEAD|main [a][c]"},
      {"empty ours", "<<<<<<< HEAD\n=======\nb\n>>>>>>> main", "0:1,2,3 HEAD|main [][b]"},
      {"empty theirs", "<<<<<<< HEAD\na\n=======\n>>>>>>> main\n", "0:1,2,4 HEAD|main [a][]"},
      {"no labels", "<<<<<<<\na\n=======\nb\n>>>>>>>\n", "0:1,2,4 HEAD| [a][b]"},
      {"blank labels", "<<<<<<<   \na\n=======\nb\n>>>>>>> \t\n", "0:1,2,4 HEAD| [a][b]"},
      {"three blocks",
       "<<<<<<< A\n1\n=======\n2\n>>>>>>> B\nmid\n<<<<<<< A\n3\n=======\n4\n>>>>>>> B\n"
       "<<<<<<< A\n5\n=======\n6\n>>>>>>> B\n",
       "0:1,2,4 A|B [1][2] ; 1:7,8,10 A|B [3][4] ; 2:12,13,15 A|B [5][6]"},
      {"empty text", "", ""},
      {"no start marker", "=======\n>>>>>>> x\n||||||| y\n", ""},
      {"unterminated", "<<<<<<<\na\n", "0:1,2,5 HEAD| [a,][]"},
      {"no end marker", "<<<<<<< HEAD\na\n=======\nb", "0:1,2,4 HEAD| [a][b]"},
      {"unterminated base", "<<<<<<< H\na\n||||||| b\nbase", "0:1,2,6 H| [a][]"},
      {"start marker inside ours", "<<<<<<< A\n<<<<<<< B\n=======\nt\n>>>>>>> C\n",
       "0:1,2,4 A|C [<<<<<<< B][t]"},
      {"end marker inside ours", "<<<<<<< A\n>>>>>>> early\n=======\nt\n>>>>>>> C\n",
       "0:1,2,4 A|C [>>>>>>> early][t]"},
      {"underline ends ours", "<<<<<<< A\nTitle\n=========\nbody\n>>>>>>> B\n",
       "0:1,2,4 A|B [Title][body]"},
      {"indented markers are text", " <<<<<<< A\na\n=======\n >>>>>>> B\n", ""},
      {"long start marker", "<<<<<<<<< A\na\n=======\nb\n>>>>>>>> B\n", "0:1,2,4 << A|> B [a][b]"},
      {"CR kept out of labels", "<<<<<<< HEAD\r\na\r\n=======\r\nb\r\n>>>>>>> main\r\n",
       "0:1,2,4 HEAD|main [a\r][b\r]"},
      {"base marker after separator is theirs", "<<<<<<< A\na\n=======\n||||||| x\n>>>>>>> B\n",
       "0:1,2,4 A|B [a][||||||| x]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowAll(c.text), c.want) << c.name << ": " << c.text;
  }
}

TEST(ConflictMarkersTest, ChoiceWords) {
  EXPECT_EQ(ParseConflictChoice("ours"), ConflictChoice::kOurs);
  EXPECT_EQ(ParseConflictChoice("theirs"), ConflictChoice::kTheirs);
  EXPECT_EQ(ParseConflictChoice("both"), ConflictChoice::kBoth);
  for (const char* bad : {"Ours", "THEIRS", "", " both", "mine"}) {
    EXPECT_FALSE(ParseConflictChoice(bad)) << bad;
  }
}

TEST(ConflictMarkersTest, ResolveCases) {
  const std::string two = "x\n<<<<<<< HEAD\na\n=======\nb\nc\n>>>>>>> main\ny\n";
  const std::string diff3 = "x\n<<<<<<< HEAD\na\n||||||| base\nq\n=======\nc\n>>>>>>> m\ny";
  const std::string pair =
      "<<<<<<< A\n1\n=======\n2\n>>>>>>> B\nmid\n<<<<<<< A\n3\n=======\n4\n>>>>>>> B\n";
  const std::string nested =
      "<<<<<<< A\n<<<<<<< inner\n=======\nt\n>>>>>>> C\n<<<<<<< D\no\n=======\np\n>>>>>>> E\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t index;
    ConflictChoice choice;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ours", two, 0, ConflictChoice::kOurs, "x\na\ny\n"},
      {"theirs", two, 0, ConflictChoice::kTheirs, "x\nb\nc\ny\n"},
      {"both", two, 0, ConflictChoice::kBoth, "x\na\nb\nc\ny\n"},
      {"diff3 ours drops base", diff3, 0, ConflictChoice::kOurs, "x\na\ny"},
      {"diff3 both drops base", diff3, 0, ConflictChoice::kBoth, "x\na\nc\ny"},
      {"second of two", pair, 1, ConflictChoice::kTheirs,
       "<<<<<<< A\n1\n=======\n2\n>>>>>>> B\nmid\n4\n"},
      {"first of two", pair, 0, ConflictChoice::kOurs,
       "1\nmid\n<<<<<<< A\n3\n=======\n4\n>>>>>>> B\n"},
      {"index past the end", pair, 2, ConflictChoice::kOurs, std::nullopt},
      {"no blocks", "plain\n", 0, ConflictChoice::kOurs, std::nullopt},
      // Numbering agrees with the parser: a start marker inside a block is a
      // line of that block, not a block of its own.
      {"marker inside a block is not a block", nested, 1, ConflictChoice::kTheirs,
       "<<<<<<< A\n<<<<<<< inner\n=======\nt\n>>>>>>> C\np\n"},
      {"unterminated ours", "a\n<<<<<<<\nb\nc", 0, ConflictChoice::kOurs, "a\nb\nc"},
      {"unterminated theirs", "a\n<<<<<<<\nb\nc", 0, ConflictChoice::kTheirs, "a"},
      {"unterminated both", "a\n<<<<<<<\nb\n", 0, ConflictChoice::kBoth, "a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveConflictBlock(c.text, c.index, c.choice), c.want) << c.name << ": " << c.text;
  }
}

TEST(ConflictMarkersTest, ResolvedCountDropsByOne) {
  const std::string text =
      "<<<<<<< A\n1\n=======\n2\n>>>>>>> B\n<<<<<<< A\n3\n=======\n4\n>>>>>>> B\n";
  const auto once = ResolveConflictBlock(text, 1, ConflictChoice::kBoth);
  ASSERT_TRUE(once);
  EXPECT_EQ(ParseConflictMarkers(*once).size(), 1u);
  const auto twice = ResolveConflictBlock(*once, 0, ConflictChoice::kBoth);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "1\n2\n3\n4\n");
}

TEST(ConflictMarkersTest, TextShapeRoundTrip) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    bool bom;
    std::string eol;
  };
  const Case cases[] = {
      {"lf", "a\nb\n", "a\nb\n", false, "\n"},
      {"crlf", "a\r\nb\r\n", "a\nb\n", false, "\r\n"},
      {"cr", "a\rb\r", "a\nb\n", false, "\r"},
      {"bom crlf", "\xEF\xBB\xBF<<<<<<< H\r\nx\r\n", "<<<<<<< H\nx\n", true, "\r\n"},
      {"bom only", "\xEF\xBB\xBF", "", true, "\n"},
      {"no line end", "abc", "abc", false, "\n"},
      {"empty", "", "", false, "\n"},
  };
  for (const Case& c : cases) {
    TextShape shape;
    const std::string text = ToEditingText(c.raw, &shape);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(shape.bom, c.bom) << c.name;
    EXPECT_EQ(shape.eol, c.eol) << c.name;
    EXPECT_EQ(FromEditingText(text, shape), c.raw) << c.name;
  }
}

TEST(ConflictMarkersTest, BomFileConflictOnFirstLine) {
  TextShape shape;
  const std::string text =
      ToEditingText("\xEF\xBB\xBF<<<<<<< HEAD\r\na\r\n=======\r\nb\r\n>>>>>>> o\r\n", &shape);
  ASSERT_EQ(ShowAll(text), "0:1,2,4 HEAD|o [a][b]");
  const auto out = ResolveConflictBlock(text, 0, ConflictChoice::kTheirs);
  ASSERT_TRUE(out);
  EXPECT_EQ(FromEditingText(*out, shape),
            "\xEF\xBB\xBF"
            "b\r\n");
}

TEST(ConflictMarkersTest, MarkerStringTest) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"<<<<<<< a\n=======\n>>>>>>> b\n", true}, {"x <<<<<<< y ======= z >>>>>>>", true},
      {">>>>>>>\n=======\n<<<<<<<", true},       {"<<<<<<< a\n>>>>>>> b\n", false},
      {"<<<<<<\n======\n>>>>>>\n", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasConflictMarkerStrings(c.text), c.want) << c.text;
}

// Random texts built from marker-heavy pieces: the parser and the rewrite
// never fail, keep their invariants, and the rewrite only ever drops lines.
TEST(ConflictMarkersTest, RandomTextsKeepInvariants) {
  const std::string pieces[] = {
      "<<<<<<<", "<<<<<<< HEAD", "|||||||", "=======",  ">>>>>>>", ">>>>>>> x", "a",  "",   "\r",
      " ",       "\xEF\xBB\xBF", "\xFF",    "<<<<<<<<", "=",       "\n",        "\n", "\n", "\n"};
  std::mt19937 rng(20261212);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const std::vector<ConflictBlock> blocks = ParseConflictMarkers(text);
    std::size_t last_line = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const ConflictBlock& b = blocks[i];
      ASSERT_EQ(b.index, i) << text;
      ASSERT_GT(b.start_line, last_line) << text;
      ASSERT_EQ(b.ours_start, b.start_line + 1) << text;
      ASSERT_GE(b.theirs_start, b.ours_start + b.ours.size() + 1) << text;
      ASSERT_FALSE(b.ours_label.empty()) << text;
      last_line = b.start_line;
    }
    for (ConflictChoice choice :
         {ConflictChoice::kOurs, ConflictChoice::kTheirs, ConflictChoice::kBoth}) {
      for (std::size_t index = 0; index <= blocks.size(); ++index) {
        const auto out = ResolveConflictBlock(text, index, choice);
        ASSERT_EQ(out.has_value(), index < blocks.size()) << text;
        if (out) {
          ASSERT_LT(out->size(), text.size()) << text;
        }
      }
    }
    TextShape shape;
    const std::string editing = ToEditingText(text, &shape);
    ASSERT_EQ(editing.find('\r'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quillon::git
