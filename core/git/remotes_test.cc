#include "core/git/remotes.h"

#include <gtest/gtest.h>

#include "core/base/test_util.h"
#include "core/git/fake_runner.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;

TEST(RemotesTest, NameFromUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/o/repo.git", "repo"}, {"https://h/o/repo.git/", "repo"}, {"/srv/r.GIT", "r.GIT"},
      {"git@h:o/x.git", "x"},           {"plain", "plain"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(NameFromUrl(url), name) << url;
}

TEST(RemotesTest, CloneIntoTheWorkspaceAndDropCredentials) {
  ScratchDir dir;
  FakeRunner git;
  CloneRequest request{dir.path(), "https://u:tok@h/o/r.git", "https://h/o/r.git", ""};
  const Result<Cloned> cloned = CloneRepo(git, request);
  ASSERT_TRUE(cloned.ok());
  EXPECT_EQ(cloned->path, "r");
  EXPECT_TRUE(cloned->had_credentials && cloned->credentials_removed);
  EXPECT_EQ(git.Lines(), (V{"clone --end-of-options https://u:tok@h/o/r.git " + dir.Sub("r"),
                            "remote set-url --end-of-options origin https://h/o/r.git"}));
  EXPECT_EQ(git.calls[0].limit, kCloneTimeLimit);
  EXPECT_EQ(git.calls[1].folder, dir.Sub("r"));

  FakeRunner keeps;
  keeps.On("remote set-url", Failed(255, "fatal: could not lock config file https://u:tok@h/\n"));
  const Result<Cloned> kept = CloneRepo(keeps, request);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->credentials_removed);
  EXPECT_EQ(kept->set_url_error, "fatal: could not lock config file https://***@h/\n");
}

TEST(RemotesTest, CloneRefusals) {
  ScratchDir dir;
  FakeRunner git;
  EXPECT_EQ(CloneRepo(git, CloneRequest{dir.path(), "/srv/r", "/srv/r", "../out"}).status().message(),
            "Target folder must be inside the workspace");
  EXPECT_TRUE(git.calls.empty());
  git.On("clone", Failed(128, "fatal: unable to access 'https://t@h/r/': 403\n"));
  const Result<Cloned> failed = CloneRepo(git, CloneRequest{dir.path(), "https://t@h/r", "https://h/r", ""});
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
