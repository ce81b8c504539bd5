#include "core/git/credential_sweep.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

std::string Join(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) s += "[" + k + "]";
  return s;
}

TEST(CredentialSweepTest, StaleRuleKeys) {
  struct Case {
    const char* listing;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"url.https://tok@github.com/.insteadof https://github.com/\n",
       "[url.https://tok@github.com/.insteadof]"},
      {"url.https://tok@github.com/.insteadof a\nurl.https://tok@github.com/.insteadof b\n",
       "[url.https://tok@github.com/.insteadof][url.https://tok@github.com/.insteadof]"},
      {"url.https://mirror/.insteadof https://x@github.com/\n", ""},
      {"url.https://tok@github.com/.insteadof\n", ""},
      {"url.https://tok@gitlab.com/.insteadof x\n", ""},
      {"url.https://tok@GITHUB.COM/.insteadof x\n", ""},
      {"\n  url.https://t@github.com/.pushinsteadof\t  x y \n\n",
       "[url.https://t@github.com/.pushinsteadof]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(StaleRuleKeys(c.listing, kGithubCredentialMarker)), c.want)
        << "listing: " << c.listing;
  }
}

TEST(CredentialSweepTest, DropLines) {
  struct Case {
    const char* text;
    const char* want;
    int removed;
  };
  const Case cases[] = {
      {"", "", 0},
      {"https://u:t@github.com\n", "", 1},
      {"https://u:t@github.com\nhttps://u:x@gitlab.com\nhttps://a@github.com",
       "https://u:x@gitlab.com\n", 2},
      {"https://u:x@gitlab.com\r\nhttps://u:t@github.com\r\n", "https://u:x@gitlab.com\r\n", 1},
      {"keep\rhttps://t@github.com\rkeep2", "keep\rkeep2", 1},
      {"https://u:\xff@x.org\nhttps://t@github.com\n", "https://u:\xff@x.org\n", 1},
  };
  for (const Case& c : cases) {
    int removed = -1;
    EXPECT_EQ(DropLinesWith(c.text, kGithubCredentialMarker, &removed), c.want)
        << "text: " << c.text;
    EXPECT_EQ(removed, c.removed) << "text: " << c.text;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CredentialSweepTest, FileRewrittenOnlyWhenSomethingGoes) {
  test::ScratchDir dir;
  const std::string path = dir.Sub(".git-credentials");

  CredentialFileSweep missing = SweepCredentialFile(path, kGithubCredentialMarker);
  EXPECT_TRUE(missing.status.ok());
  EXPECT_EQ(missing.removed, 0);

  dir.Write(".git-credentials", "https://u:x@gitlab.com\n");
  chmod(path.c_str(), 0600);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  CredentialFileSweep none = SweepCredentialFile(path, kGithubCredentialMarker);
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.removed, 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  dir.Write(".git-credentials",
            "https://a@github.com\nhttps://u:x@gitlab.com\nhttps://b@github.com\n");
  CredentialFileSweep two = SweepCredentialFile(path, kGithubCredentialMarker);
  EXPECT_TRUE(two.status.ok()) << two.status.message();
  EXPECT_EQ(two.removed, 2);
  EXPECT_EQ(two.dropped,
            (std::vector<std::string>{"https://a@github.com", "https://b@github.com"}));
  EXPECT_EQ(ReadAll(path), "https://u:x@gitlab.com\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // A store others could read is narrowed; a line that is not UTF-8 stays.
  dir.Write(".git-credentials", "https://a@github.com\r\n\xff\xfe https://u@host\r\n");
  chmod(path.c_str(), 0644);
  CredentialFileSweep narrowed = SweepCredentialFile(path, kGithubCredentialMarker);
  EXPECT_TRUE(narrowed.status.ok());
  EXPECT_EQ(narrowed.removed, 1);
  EXPECT_EQ(narrowed.dropped, std::vector<std::string>{"https://a@github.com"});  // no CR
  EXPECT_EQ(ReadAll(path), "\xff\xfe https://u@host\r\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

TEST(CredentialSweepTest, LinkedStoreKeepsItsLink) {
  test::ScratchDir dir;
  dir.MakeDir("dotfiles");
  dir.Write("dotfiles/creds", "https://a@github.com\nhttps://u:x@gitlab.com\n");
  dir.Link(dir.Sub("dotfiles/creds"), ".git-credentials");
  CredentialFileSweep sweep =
      SweepCredentialFile(dir.Sub(".git-credentials"), kGithubCredentialMarker);
  EXPECT_TRUE(sweep.status.ok()) << sweep.status.message();
  EXPECT_EQ(sweep.removed, 1);
  struct stat st;
  ASSERT_EQ(lstat(dir.Sub(".git-credentials").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(dir.Sub("dotfiles/creds")), "https://u:x@gitlab.com\n");
}

TEST(CredentialSweepTest, UnreadablePathIsAnError) {
  test::ScratchDir dir;
  dir.MakeDir(".git-credentials");
  CredentialFileSweep sweep =
      SweepCredentialFile(dir.Sub(".git-credentials"), kGithubCredentialMarker);
  EXPECT_FALSE(sweep.status.ok());
  EXPECT_EQ(sweep.removed, 0);
  EXPECT_TRUE(sweep.dropped.empty());
}

}  // namespace
}  // namespace quillon::git
