#include "core/git/git_numstat.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::git {
namespace {

using namespace std::string_literals;

std::string Show(const std::vector<FileChange>& list) {
  std::string s;
  for (const auto& e : list) {
    s += "[" + e.path + "|" + std::to_string(e.additions) + "|" + std::to_string(e.deletions) +
         (e.binary ? "|bin" : "") + "]";
  }
  return s;
}

TEST(GitNumstatTest, Records) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"3\t1\ta.txt\0"s, "[a.txt|3|1]"},
      {"3\t1\ta.txt\0"
       "0\t7\tsrc/deep/b.c\0"s,
       "[a.txt|3|1][src/deep/b.c|0|7]"},
      {"-\t-\timg.png\0"s, "[img.png|0|0|bin]"},
      {"-\t4\thalf.bin\0"s, "[half.bin|0|0|bin]"},
      {"0\t0\t\0old name.txt\0new|name.txt\0"s, "[old name.txt => new|name.txt|0|0]"},
      {"2\t1\t\0a\0b\0"
       "1\t0\tc\0"s,
       "[a => b|2|1][c|1|0]"},
      {"1\t0\twith\ttab\0"s, "[with\ttab|1|0]"},
      {"1\t0\tline\nbreak\0"s, "[line\nbreak|1|0]"},
      {"1\t0\t\xE4\xB8\xAD.txt\0"s, "[\xE4\xB8\xAD.txt|1|0]"},
      {"tag v1\nTagger: a <a@b>\n\nmsg\n4\t2\tm.txt\0"s, "[m.txt|4|2]"},
      {"99999999999999999999999\t1\tbig\0"s, "[big|9223372036854775807|1]"},
      {"x\t1\tbad\0"
       "1\t\tbad\0"
       "\n\0"
       "1\t2\tok\0"s,
       "[ok|1|2]"},
      {"1\t2\t\0only-old\0"s, ""},
      {"5\t5\tno-terminator"s, "[no-terminator|5|5]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ParseNumstat(c.input)), c.want) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace quillon::git
