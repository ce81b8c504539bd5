#include "core/git/git_remote.h"

#include <gtest/gtest.h>

#include "core/git/url_rewrites.h"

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

TEST(GitRemoteTest, RemoteUrlSettingsOfTheListing) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string want;  // [remote|push?|url]...
  };
  const Case cases[] = {
      {"", ""},
      {"remote.origin.url\nhttps://tok@h/r.git\0"s, "[origin|url|https://tok@h/r.git]"},
      {"remote.origin.url\n/a\0remote.origin.pushurl\n/b\0"s, "[origin|url|/a][origin|push|/b]"},
      // A remote name may hold dots; the variable is after the last one.
      {"remote.my.fork.pushurl\nhttp://a:b@h/p\0"s, "[my.fork|push|http://a:b@h/p]"},
      // A value may hold line feeds; only the first one ends the key.
      {"remote.o.url\nx\ny\0"s, "[o|url|x\ny]"},
      // The last record may lack its NUL.
      {"remote.o.url\n/r"s, "[o|url|/r]"},
      {"remote.o.fetch\n+refs/*\0remote..url\n/r\0remote.url\n/r\0url\n/r\0no feed\0"s, ""},
      {"branch.main.url\n/r\0remote.o.URL\n/r\0"s, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const RemoteUrlSetting& s : ParseRemoteSettings(c.input).urls) {
      got += "[" + s.remote + "|" + (s.push ? "push" : "url") + "|" + s.url + "]";
    }
    EXPECT_EQ(got, c.want) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace quillon::git
