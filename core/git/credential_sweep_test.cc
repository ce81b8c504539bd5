#include "core/git/credential_sweep.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

std::string Join(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) s += "[" + k + "]";
  return s;
}

const std::vector<std::string> kHosts = {"github.com", "127.0.0.1:8443"};

TEST(CredentialSweepTest, OnlyGithubCredentialsAsGitReadsThem) {
  struct Case {
    const char* url;
    bool stale;
  };
  const Case cases[] = {
      {"https://tok@github.com/", false},  // a user name alone
      {"https://ghp_abc@github.com/", true},
      {"https://github_pat_11AB@github.com/o/r", true},
      {"https://0123456789abcdef0123456789abcdef01234567@github.com/", true},
      {"https://u:secret@github.com/", true},
      {"https://u:@github.com/", false},  // an empty password
      {"https://x-access-token:gho_T@GitHub.COM/", true},
      {"HTTP://u:p@github.com:443/", false},  // not https's port over http
      {"https://ghp_abc@github.com:443/o/r.git", true},
      {"https://ghp_abc@GitHub.com:0443/o/r.git", true},
      {"http://ghp_abc@github.com:80/o/r.git", true},
      {"https://ghp_abc@github.com:8443/o/r.git", false},
      {"https://ghp_abc@github.com:/o/r.git", false},
      {"https://u:p@127.0.0.1:08443/", true},
      // git's https helper reads the address of a transport's form.
      {"https::https://ghp_abc@github.com/o/r.git", true},
      {"http::https://u:p@GITHUB.com/", true},
      {"https::ssh://ghp_abc@github.com/", false},
      {"https://u:p%40q@github.com/", true},
      {"https://u:p@github.company.example/", false},
      {"https://tok@github.com.evil.example/", false},
      {"https://u:p@notgithub.com/", false},
      {"https://u:p@127.0.0.1:8443/", true},
      {"https://u:p@127.0.0.1:9/", false},
      {"git@github.com:", false},
      {"ssh://git@github.com/", false},
      {"ssh://ghp_abc@github.com/", false},
      {"git://u:p@github.com/", false},
      {"https://github.com/ghp_abc@x", false},  // '@' in the path
      {"https://github.com/", false},
      {"https://nuser@github.com/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlHoldsGithubCredential(c.url, kHosts), c.stale) << c.url;
}

TEST(CredentialSweepTest, StaleRuleKeys) {
  struct Case {
    const char* listing;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"url.https://ghp_tok@github.com/.insteadof https://github.com/\n",
       "[url.https://ghp_tok@github.com/.insteadof]"},
      {"url.https://u:t@github.com/.insteadof a\nurl.https://u:t@github.com/.insteadof b\n",
       "[url.https://u:t@github.com/.insteadof][url.https://u:t@github.com/.insteadof]"},
      {"url.https://mirror/.insteadof https://u:x@github.com/\n", ""},
      {"url.https://u:t@github.com/.insteadof\n", ""},
      {"url.https://u:t@gitlab.com/.insteadof x\n", ""},
      {"url.https://u:t@GITHUB.COM/.insteadof x\n", "[url.https://u:t@GITHUB.COM/.insteadof]"},
      {"url.git@github.com:.insteadof https://github.com/\n", ""},
      {"url.ssh://git@github.com/.pushinsteadof https://github.com/\n", ""},
      {"url.https://nuser@github.com/.insteadof https://github.com/\n", ""},
      {"url.https://u:t@github.com/.other x\n", ""},
      {"\n  url.https://u:t@github.com/.pushinsteadof\t  x y \n\n",
       "[url.https://u:t@github.com/.pushinsteadof]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(StaleRuleKeys(c.listing, kHosts)), c.want) << "listing: " << c.listing;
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
      {"https://u:t@github.com\nhttps://u:x@gitlab.com\nhttps://a:b@github.com",
       "https://u:x@gitlab.com\n", 2},
      {"https://u:x@gitlab.com\r\nhttps://u:t@github.com\r\n", "https://u:x@gitlab.com\r\n", 1},
      // git reads a lone CR as part of the line: that line is no GitHub URL.
      {"keep\rhttps://u:t@github.com\rkeep2", "keep\rhttps://u:t@github.com\rkeep2", 0},
      {"https://u:\xff@x.org\nhttps://u:t@github.com\n", "https://u:\xff@x.org\n", 1},
      {"https://nuser@github.com\nhttps://u:t@github.company.example\n",
       "https://nuser@github.com\nhttps://u:t@github.company.example\n", 0},
  };
  for (const Case& c : cases) {
    int removed = -1;
    EXPECT_EQ(DropCredentialLines(c.text, kHosts, &removed), c.want) << "text: " << c.text;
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

  CredentialFileSweep missing = SweepCredentialFile(path, kHosts, nullptr);
  EXPECT_TRUE(missing.status.ok());
  EXPECT_EQ(missing.removed, 0);

  dir.Write(".git-credentials", "https://u:x@gitlab.com\n");
  chmod(path.c_str(), 0600);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  CredentialFileSweep none = SweepCredentialFile(path, kHosts, nullptr);
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.removed, 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  dir.Write(".git-credentials",
            "https://a:1@github.com\nhttps://u:x@gitlab.com\nhttps://b:2@github.com\n");
  CredentialFileSweep two = SweepCredentialFile(path, kHosts, nullptr);
  EXPECT_TRUE(two.status.ok()) << two.status.message();
  EXPECT_EQ(two.removed, 2);
  EXPECT_EQ(two.dropped,
            (std::vector<std::string>{"https://a:1@github.com", "https://b:2@github.com"}));
  EXPECT_EQ(ReadAll(path), "https://u:x@gitlab.com\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);

  // A store others could read is narrowed; a line that is not UTF-8 stays.
  dir.Write(".git-credentials", "https://a:1@github.com\r\n\xff\xfe https://u@host\r\n");
  chmod(path.c_str(), 0644);
  CredentialFileSweep narrowed = SweepCredentialFile(path, kHosts, nullptr);
  EXPECT_TRUE(narrowed.status.ok());
  EXPECT_EQ(narrowed.removed, 1);
  EXPECT_EQ(narrowed.dropped, std::vector<std::string>{"https://a:1@github.com"});  // no CR
  EXPECT_EQ(ReadAll(path), "\xff\xfe https://u@host\r\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

TEST(CredentialSweepTest, LinkedStoreKeepsItsLink) {
  test::ScratchDir dir;
  dir.MakeDir("dotfiles");
  dir.Write("dotfiles/creds", "https://a:1@github.com\nhttps://u:x@gitlab.com\n");
  dir.Link(dir.Sub("dotfiles/creds"), ".git-credentials");
  CredentialFileSweep sweep = SweepCredentialFile(dir.Sub(".git-credentials"), kHosts, nullptr);
  EXPECT_TRUE(sweep.status.ok()) << sweep.status.message();
  EXPECT_EQ(sweep.removed, 1);
  struct stat st;
  ASSERT_EQ(lstat(dir.Sub(".git-credentials").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(dir.Sub("dotfiles/creds")), "https://u:x@gitlab.com\n");
}

TEST(CredentialSweepTest, WhatCannotBeKeptStays) {
  test::ScratchDir dir;
  const std::string path = dir.Sub(".git-credentials");
  dir.Write(".git-credentials", "https://a:1@github.com\nhttps://u:x@gitlab.com\n");
  std::vector<std::string> offered;
  CredentialFileSweep sweep =
      SweepCredentialFile(path, kHosts, [&](std::string_view before, std::string_view after) {
        offered = {std::string(before), std::string(after)};
        return Status::IoError("disk full", ENOSPC);
      });
  EXPECT_EQ(sweep.status.message(), "disk full");
  EXPECT_EQ(sweep.removed, 0);
  EXPECT_EQ(offered, (std::vector<std::string>{"https://a:1@github.com\nhttps://u:x@gitlab.com\n",
                                               "https://u:x@gitlab.com\n"}));
  EXPECT_EQ(ReadAll(path), "https://a:1@github.com\nhttps://u:x@gitlab.com\n");
  // No new store is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A FIFO git would read as configuration is found before git runs: the
// repository's own file (through a gitdir: file and a commondir too), a
// file one includes (whatever its condition), the .git entry itself.
TEST(CredentialSweepTest, IrregularConfigurationFilesAreFound) {
  test::ScratchDir dir;
  dir.MakeDir("plain/.git");
  dir.Write("plain/.git/config", "[core]\n\tbare = false\n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("plain/.git")), dir.path()),
            std::nullopt);
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("none/.git")), dir.path()),
            std::nullopt);

  dir.MakeDir("fifo/.git");
  ASSERT_EQ(mkfifo(dir.Sub("fifo/.git/config").c_str(), 0600), 0);
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("fifo/.git")), dir.path()),
            dir.Sub("fifo/.git/config"));

  // A worktree's gitdir: file, its commondir leading to the FIFO above.
  dir.MakeDir("wt");
  dir.MakeDir("gd");
  dir.Write("wt/.git", "gitdir: ../gd\r\n");
  dir.Write("gd/commondir", "../fifo/.git\n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("wt/.git")), dir.path()),
            dir.Sub("wt/../gd/../fifo/.git/config"));

  ASSERT_EQ(mkfifo(dir.Sub("home.cfg").c_str(), 0600), 0);
  for (const char* include : {"[include]\n\tpath = ~/home.cfg\n",
                              "[includeIf \"onbranch:x\"]\n\tpath = ../../home.cfg\n"}) {
    dir.Write("plain/.git/config", include);
    const std::optional<std::string> found =
        FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("plain/.git")), dir.path());
    ASSERT_TRUE(found) << include;
    EXPECT_EQ(found->substr(found->size() - 8), "home.cfg") << include;
  }

  // git reads /proc/self/... in its own process: not looked at here.
  dir.Write("plain/.git/config", "[include]\n\tpath = /proc/self/cwd/x.cfg\n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("plain/.git")), dir.path()),
            "/proc/self/cwd/x.cfg");

  // A file that includes itself, many times over, is looked at once.
  std::string loop;
  for (int i = 0; i < 1000; ++i) loop += "[include]\n\tpath = config\n";
  dir.Write("plain/.git/config", loop);
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("plain/.git")), dir.path()),
            std::nullopt);

  ASSERT_EQ(mkfifo(dir.Sub("odd.git").c_str(), 0600), 0);
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("odd.git")), dir.path()),
            dir.Sub("odd.git"));
}

// What git reaches by a way the server's own process does not follow is
// named: /proc by another spelling or through a link, "%(prefix)", the file
// past the look's budget, a pointer file git reads to its end.
TEST(CredentialSweepTest, FilesGitReachesOtherwiseAreNamed) {
  test::ScratchDir dir;
  dir.MakeDir("r/.git");
  ASSERT_EQ(symlink("/proc/self/cwd/x.cfg", dir.Sub("r/.git/link.cfg").c_str()), 0);
  const struct {
    std::string include;
    std::string named;
  } cases[] = {
      {"//proc/self/cwd/x.cfg", "//proc/self/cwd/x.cfg"},
      {"/usr/../proc/self/cwd/x.cfg", "/usr/../proc/self/cwd/x.cfg"},
      {"/dev/stdin", "/dev/stdin"},
      {"link.cfg", dir.Sub("r/.git/link.cfg")},
      {"%(prefix)/x.cfg", "%(prefix)/x.cfg"},
  };
  for (const auto& c : cases) {
    dir.Write("r/.git/config", "[include]\n\tpath = " + c.include + "\n");
    EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("r/.git")), dir.path()),
              c.named)
        << c.include;
  }
  // 70 distinct plain includes: git follows them all.
  std::string many;
  for (int i = 0; i < 70; ++i) {
    dir.Write("r/.git/i" + std::to_string(i), "");
    many += "[include]\n\tpath = i" + std::to_string(i) + "\n";
  }
  dir.Write("r/.git/config", many);
  EXPECT_TRUE(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("r/.git")), dir.path()));
  // "~/" and "~user/" lead to a home, as git expands them.
  ASSERT_EQ(mkfifo(dir.Sub("home.cfg").c_str(), 0600), 0);
  dir.Write("r/.git/config", "[include]\n\tpath = ~/home.cfg\n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("r/.git")), dir.path()),
            dir.Sub("home.cfg"));
  dir.Write("r/.git/config", "[include]\n\tpath = ~nosuchuser-xyz/home.cfg\n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("r/.git")), dir.path()),
            std::nullopt);

  // A gitdir: file keeps a trailing blank (git drops only line ends), and
  // one of thousands of line ends is read to its end by git.
  dir.MakeDir("w");
  dir.MakeDir("w/gd ");
  ASSERT_EQ(mkfifo(dir.Sub("w/gd /config").c_str(), 0600), 0);
  dir.Write("w/.git", "gitdir: gd \n");
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("w/.git")), dir.path()),
            dir.Sub("w/gd /config"));
  dir.Write("w/.git", "gitdir: gd" + std::string(5000, '\n'));
  EXPECT_EQ(FirstIrregularConfigFile(RepositoryConfigFiles(dir.Sub("w/.git")), dir.path()),
            dir.Sub("w/.git"));
}

TEST(CredentialSweepTest, UnreadablePathIsAnError) {
  test::ScratchDir dir;
  dir.MakeDir(".git-credentials");
  CredentialFileSweep sweep = SweepCredentialFile(dir.Sub(".git-credentials"), kHosts, nullptr);
  EXPECT_FALSE(sweep.status.ok());
  EXPECT_EQ(sweep.removed, 0);
  EXPECT_TRUE(sweep.dropped.empty());
}

TEST(CredentialSweepTest, StorePastItsBudgetIsLeftAlone) {
  test::ScratchDir dir;
  const std::string path = dir.Sub(".git-credentials");
  dir.Write(".git-credentials", "https://a:1@github.com\n");
  ASSERT_EQ(truncate(path.c_str(), off_t{kCredentialStoreBytes} + 1), 0);
  bool kept = false;
  const CredentialFileSweep sweep =
      SweepCredentialFile(path, kHosts, [&](std::string_view, std::string_view) {
        kept = true;
        return Status::OK();
      });
  EXPECT_EQ(sweep.status.message(), "larger than 4194304 bytes: '" + path + "'");
  EXPECT_FALSE(kept);
  EXPECT_EQ(sweep.removed, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{kCredentialStoreBytes} + 1);
}

}  // namespace
}  // namespace quillon::git
