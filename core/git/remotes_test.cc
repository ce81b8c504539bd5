#include "core/git/remotes.h"

#include <gtest/gtest.h>

#include "core/git/url_credentials.h"
#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;

TEST(RemotesTest, NameFromUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/o/repo.git", "repo"},
      {"https://h/o/repo.git/", "repo"},
      {"/srv/r.GIT", "r.GIT"},
      {"git@h:o/x.git", "x"},
      {"plain", "plain"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(NameFromUrl(url), name) << url;
}

TEST(RemotesTest, CloneCredentialsGoBesideTheCommandLine) {
  test::ScratchDir dir;
  FakeRunner git;
  CloneRequest request{dir.path(), "https://u:t%40k@h:8443/o/r.git", ""};
  const Result<Cloned> cloned = CloneRepo(git, request);
  ASSERT_TRUE(cloned.ok());
  EXPECT_EQ(cloned->path, "r");
  EXPECT_TRUE(cloned->had_credentials);
  EXPECT_EQ(git.calls.back().line, "clone --end-of-options https://h:8443/o/r.git " + dir.Sub("r"));
  ASSERT_TRUE(git.calls.back().credential);
  EXPECT_EQ(git.calls.back().credential->host, "h:8443");
  EXPECT_EQ(git.calls.back().credential->username, "u");
  EXPECT_EQ(git.calls.back().credential->password, "t@k");
  EXPECT_EQ(git.calls.back().limit, kCloneTimeLimit);

  // Schemes are read in any letter case; git is given the lower-case one.
  FakeRunner upper;
  ASSERT_TRUE(CloneRepo(upper, CloneRequest{dir.path(), "HTTPS://ghp_tok@h/o/r.git", "u"}).ok());
  EXPECT_EQ(upper.calls.back().line, "clone --end-of-options https://h/o/r.git " + dir.Sub("u"));
  ASSERT_TRUE(upper.calls.back().credential);
  EXPECT_EQ(upper.calls.back().credential->username, "ghp_tok");

  FakeRunner plain;
  ASSERT_TRUE(CloneRepo(plain, CloneRequest{dir.path(), "git@h:o/x.git", "y"}).ok());
  EXPECT_EQ(plain.calls.back().line, "clone --end-of-options git@h:o/x.git " + dir.Sub("y"));
  EXPECT_FALSE(plain.calls.back().credential);
}

TEST(RemotesTest, CloneRefusals) {
  test::ScratchDir dir;
  FakeRunner git;
  EXPECT_EQ(CloneRepo(git, CloneRequest{dir.path(), "/srv/r", "../out"}).status().message(),
            "Target folder must be inside the workspace");
  EXPECT_EQ(CloneRepo(git, CloneRequest{dir.path(), "https://u:p@ss@h/r", ""}).status().message(),
            kRawAtInUserInfo);
  EXPECT_TRUE(git.calls.empty());
  git.On("clone", Failed(128, "fatal: unable to access 'https://t@h/r/': 403\n"));
  const Result<Cloned> failed = CloneRepo(git, CloneRequest{dir.path(), "https://t@h/r", ""});
  EXPECT_EQ(failed.status().code(), StatusCode::kFailed);
  EXPECT_EQ(failed.status().message(), "fatal: unable to access 'https://***@h/r/': 403\n");
}

TEST(RemotesTest, AddOrUpdate) {
  FakeRunner fresh;
  fresh.On("remote get-url", Failed(2, "error: No such remote 'up'\n"));
  EXPECT_EQ(AddOrUpdateRemote(fresh, "/r", "up", "/srv/r").value(), false);
  EXPECT_EQ(fresh.calls.back().line, "remote add --end-of-options up /srv/r");
  FakeRunner known;
  known.On("remote set-url", Failed(128, "fatal: x https://a@h/\n"));
  EXPECT_EQ(AddOrUpdateRemote(known, "/r", "-up", "/srv/r").status().message(),
            "更新远程地址失败: fatal: x https://***@h/\n");
  EXPECT_EQ(known.calls.back().line, "remote set-url --end-of-options -up /srv/r");
}

}  // namespace
}  // namespace quillon::git
