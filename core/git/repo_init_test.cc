#include "core/git/repo_init.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;

GitProbe Works() { return GitProbe{GitProbe::Kind::kWorks, "git version 2.99", ""}; }

TEST(RepoInitTest, NewRepositoryGetsIdentity) {
  test::ScratchDir dir;
  FakeRunner git;
  std::vector<std::string> log;
  const std::string folder = dir.Sub("new/proj");
  const Result<InitDone> done = InitRepo(git, InitRequest{folder, dir.path()}, Works, &log);
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(done->path, folder);
  EXPECT_EQ(done->note, "");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(folder + "/.git_write_test"));
  EXPECT_EQ(git.Lines(),
            (V{"init -b main", "config user.name Quillon", "config user.email quillon@localhost"}));
  EXPECT_EQ(log,
            (V{"git version: git version 2.99", "directory does not exist, creating: " + folder,
               "result: ok=True, code=0, stderr=", "success, cwd=" + folder}));
}

TEST(RepoInitTest, ExistingIdentityIsKept) {
  test::ScratchDir dir;
  dir.MakeDir("p/.git");
  FakeRunner git;
  git.On("config --local", Ran("user.name Me\n"));
  ASSERT_TRUE(InitRepo(git, InitRequest{dir.Sub("p"), dir.path()}, Works).ok());
  EXPECT_EQ(git.Lines(), (V{"config --local --get-regexp ^user\\.(name|email)$", "init -b main"}));
}

TEST(RepoInitTest, Refusals) {
  test::ScratchDir dir;
  dir.Write("file", "x");
  struct Case {
    std::string folder;
    std::function<GitProbe()> probe;
    StatusCode code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/.", Works, StatusCode::kInvalidArgument,
       "禁止在工作区根目录初始化 Git 仓库，请先打开一个项目"},
      {dir.Sub("p"),
       [] {
         return GitProbe{GitProbe::Kind::kMissing, "", "git: command not found"};
       },
       StatusCode::kFailed, "Git 未安装或不可用: git: command not found"},
      {dir.Sub("p"),
       [] {
         return GitProbe{GitProbe::Kind::kBroken, "", "boom"};
       },
       StatusCode::kFailed, "Git 检查失败: boom"},
      {dir.Sub("file/p"), Works, StatusCode::kInvalidArgument,
       "无法创建目录 " + dir.Sub("file/p") + ": [Errno 20] Not a directory: '" + dir.Sub("file/p") +
           "'"},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    const Result<InitDone> done = InitRepo(git, InitRequest{c.folder, dir.path()}, c.probe);
    ASSERT_FALSE(done.ok()) << c.error;
    EXPECT_EQ(done.status().code(), c.code);
    EXPECT_EQ(done.status().message(), c.error);
    EXPECT_TRUE(git.calls.empty());
  }
}

TEST(RepoInitTest, ReinitRenamesMasterAndNotes) {
  test::ScratchDir dir;
  FakeRunner git;
  git.On("init", Failed(1, "Reinitialized existing Git repository\n"))
      .On("rev-parse --abbrev-ref HEAD", Ran("master\n"));
  const Result<InitDone> done = InitRepo(git, InitRequest{dir.Sub("p"), dir.path()}, Works);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->note, "Git 仓库已存在");
  EXPECT_EQ(git.calls.back().line, "branch -m master main");

  FakeRunner broken;
  broken.On("init", Failed(128, "fatal: cannot mkdir .git\n"));
  EXPECT_EQ(InitRepo(broken, InitRequest{dir.Sub("q"), dir.path()}, Works).status().message(),
            "Git 初始化失败: fatal: cannot mkdir .git");
  FakeRunner silent;
  silent.On("init", Failed(-1, ""));
  EXPECT_EQ(InitRepo(silent, InitRequest{dir.Sub("r"), dir.path()}, Works).status().message(),
            "Git 初始化失败: 未知错误");
}

}  // namespace
}  // namespace quillon::git
