#include "core/git/git_remote.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

std::string Show(const std::vector<RemoteEntry>& list) {
  std::string s;
  for (const auto& e : list) s += "[" + e.name + "|" + e.url + "]";
  return s;
}

TEST(GitRemoteTest, Lines) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", ""},
      {"origin\t/srv/r.git (fetch)\norigin\t/srv/r.git (push)\n",
       "[origin|/srv/r.git][origin|/srv/r.git]"},
      {"origin\thttps://a/r (fetch)\norigin\thttps://b/r (push)\nup\tgit@h:r (fetch)\n",
       "[origin|https://a/r][origin|https://b/r][up|git@h:r]"},
      {"origin\t/srv/my repo.git (fetch)\n", "[origin|/srv/my]"},
      {"origin\thttps://tok@h/r (fetch)\n", "[origin|https://tok@h/r]"},
      {"  spaced \t/r (fetch)\n", "[spaced|/r]"},
      {"no tab here\n", ""},
      {"a\tb\tc (fetch)\n", ""},
      {"origin\t (fetch)\n", "[origin|]"},
      {"origin\t/r\r\n", "[origin|/r]"},  // the whole text is trimmed first
      {"\n\norigin\t/r (fetch)\n\n\n", "[origin|/r]"},
      {"\xE8\xBF\x9C\t/\xE4\xB8\xAD (fetch)", "[\xE8\xBF\x9C|/\xE4\xB8\xAD]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(ParseRemoteList(c.input)), c.want) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace quillon::git
