#include "core/git/read_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using namespace std::string_literals;
using V = std::vector<std::string>;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One index entry as git writes it: `mode`, `path` as stored (for version 4
// the drop count's byte comes first), `extended` adds the second flags word.
std::string Entry(uint32_t version, uint32_t mode, const std::string& path, bool extended = false,
                  char drop = 0, size_t hash = 20) {
  std::string e(24, '\0');
  e += Be32(mode);
  e += std::string(12, '\0') + std::string(hash, '\x11');
  e += extended ? "\x40\x01"s : "\x00\x01"s;
  if (extended) e += "\0\0"s;
  if (version == 4) e.push_back(drop);
  e += path;
  e.push_back('\0');
  if (version != 4) {
    while (e.size() % 8 != 0) e.push_back('\0');
  }
  return e;
}

std::string Index(uint32_t version, const std::vector<std::string>& entries) {
  std::string out = "DIRC" + Be32(version) + Be32(static_cast<uint32_t>(entries.size()));
  for (const std::string& e : entries) out += e;
  return out + "TREE-and-other-extensions";
}

TEST(ReadGuardTest, IndexGitlinksInEveryVersion) {
  const uint32_t file = 0100644, link = 0160000;
  EXPECT_EQ(IndexGitlinks(Index(2, {Entry(2, file, "a.txt"), Entry(2, link, "lib/sub"),
                                    Entry(2, link, "x1234567")})),
            (V{"lib/sub", "x1234567"}));
  EXPECT_EQ(IndexGitlinks(Index(3, {Entry(3, link, "ext", true), Entry(3, link, "plain")})),
            (V{"ext", "plain"}));
  // Version 4: "lib/one", then drop 3 ("one") and add "two".
  EXPECT_EQ(IndexGitlinks(Index(4, {Entry(4, file, "lib/one"), Entry(4, link, "two", false, 3)})),
            (V{"lib/two"}));
  EXPECT_EQ(IndexGitlinks(Index(2, {})), V{});
  // No index git writes, or one cut inside an entry.
  for (const std::string& bad :
       {""s, "DIRX\0\0\0\2\0\0\0\0"s, Index(5, {}), Index(2, {Entry(2, link, "a")}).substr(0, 40),
        "DIRC"s + Be32(2) + Be32(3) + Entry(2, link, "a"),
        Index(4, {Entry(4, link, "ab", false, 9)})}) {
    EXPECT_FALSE(IndexGitlinks(bad)) << bad.size();
  }
}

TEST(ReadGuardTest, SubmodulesTheIndexNamesAreScannedWithTheirObjectFormat) {
  test::ScratchDir dir;
  const uint32_t link = 0160000;
  dir.MakeDir("ws/p/.git");
  dir.MakeDir("ws/p/emb/.git");
  dir.MakeDir("ws/p/emb/deep/.git");
  dir.Write("ws/p/.git/config", "[extensions]\n\tobjectFormat = sha256\n");
  // A SHA-256 index: 32-byte object ids.
  dir.Write("ws/p/.git/index", Index(2, {Entry(2, link, "emb", false, 0, 32)}));
  dir.Write("ws/p/emb/.git/config", "[filter \"e\"]\n\tclean = x\n");
  dir.Write("ws/p/emb/.git/index", Index(4, {Entry(4, link, "deep")}));
  dir.Write("ws/p/emb/deep/.git/config", "[diff \"d\"]\n\ttextconv = x\n");
  DriverScan scan = ScanRepositoryDrivers(dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_FALSE(scan.uncertain);
  EXPECT_EQ(scan.keys, (V{"filter.e.clean", "diff.d.textconv"}));
  // The index read again once it changed (a submodule added).
  dir.MakeDir("ws/p/new/.git");
  dir.Write("ws/p/new/.git/config", "[diff]\n\texternal = x\n");
  dir.Write("ws/p/.git/index",
            Index(2, {Entry(2, link, "emb", false, 0, 32), Entry(2, link, "new", false, 0, 32)}));
  scan = ScanRepositoryDrivers(dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_EQ(scan.keys, (V{"filter.e.clean", "diff.d.textconv", "diff.external"}));
  // An index that cannot be read: submodules unseen, said so.
  dir.Write("ws/p/.git/index", "DIRC-cut");
  scan = ScanRepositoryDrivers(dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_TRUE(scan.uncertain);
  FakeRunner git;
  const ReadGuard guard = GuardRead(git, dir.Sub("ws/p"), dir.Sub("ws"), "");
  ASSERT_EQ(guard.settings.size(), 2u);
  EXPECT_EQ(guard.settings[0].key, "diff.ignoreSubmodules");
  EXPECT_EQ(guard.settings[0].value, "dirty");
  EXPECT_EQ(guard.settings[1].key, "diff.submodule");
  EXPECT_EQ(guard.settings[1].value, "short");
}

TEST(ReadGuardTest, SubmodulesOfASplitIndexOrAnotherWorkTreeAreScanned) {
  const uint32_t link = 0160000;
  // A split index: the gitlink sits in the shared index file beside it.
  test::ScratchDir dir;
  dir.MakeDir("ws/p/.git");
  dir.MakeDir("ws/p/emb/.git");
  dir.Write("ws/p/.git/config", "[core]\n\tsplitIndex = true\n");
  dir.Write("ws/p/.git/index", Index(2, {}));
  dir.Write("ws/p/.git/sharedindex.0123456789abcdef0123456789abcdef01234567",
            Index(2, {Entry(2, link, "emb")}));
  dir.Write("ws/p/emb/.git/config", "[filter \"e\"]\n\tclean = x\n");
  DriverScan scan = ScanRepositoryDrivers(dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_FALSE(scan.uncertain);
  EXPECT_EQ(scan.keys, V{"filter.e.clean"});
  // core.worktree: the index's paths lie in the folder it names (relative
  // to the git folder), not beside the git folder.
  test::ScratchDir other;
  other.MakeDir("ws/p/.git");
  other.MakeDir("ws/tree/emb/.git");
  other.Write("ws/p/.git/config", "[core]\n\tworktree = ../../tree\n");
  other.Write("ws/p/.git/index", Index(2, {Entry(2, link, "emb")}));
  other.Write("ws/tree/emb/.git/config", "[diff]\n\texternal = x\n");
  scan = ScanRepositoryDrivers(other.Sub("ws/p"), other.Sub("ws"), "");
  EXPECT_FALSE(scan.uncertain);
  EXPECT_EQ(scan.keys, V{"diff.external"});
  // A submodule whose .git is a link (git follows it).
  test::ScratchDir linked;
  linked.MakeDir("ws/p/.git");
  linked.MakeDir("ws/p/emb");
  linked.MakeDir("ws/kept/emb.git");
  linked.Write("ws/p/.git/index", Index(2, {Entry(2, link, "emb")}));
  linked.Write("ws/kept/emb.git/config", "[diff \"d\"]\n\ttextconv = x\n");
  ASSERT_EQ(symlink(linked.Sub("ws/kept/emb.git").c_str(), linked.Sub("ws/p/emb/.git").c_str()), 0);
  scan = ScanRepositoryDrivers(linked.Sub("ws/p"), linked.Sub("ws"), "");
  EXPECT_FALSE(scan.uncertain);
  EXPECT_EQ(scan.keys, V{"diff.d.textconv"});
}

// An index of more gitlinks than a scan looks at (a copied repository's)
// is not walked path by path on every read: the scan asks git instead.
TEST(ReadGuardTest, ScanLooksAtABoundedNumberOfSubmodulePaths) {
  test::ScratchDir dir;
  const uint32_t link = 0160000;
  for (const size_t links : {size_t{10}, kDriverScanLooks + 1}) {
    const std::string repo = "ws/p" + std::to_string(links);
    dir.MakeDir(repo + "/.git");
    dir.Write(repo + "/.git/config", "[core]\n\tbare = false\n");
    std::vector<std::string> entries;
    for (size_t i = 0; i < links; ++i) entries.push_back(Entry(2, link, "s" + std::to_string(i)));
    dir.Write(repo + "/.git/index", Index(2, entries));
    const DriverScan scan = ScanRepositoryDrivers(dir.Sub(repo), dir.Sub("ws"), "");
    EXPECT_EQ(scan.uncertain, links > kDriverScanLooks) << links;
    EXPECT_EQ(scan.keys, V{});
  }
}

// Nor is a git folder stuffed with files listed whole on every read.
TEST(ReadGuardTest, ScanListsABoundedNumberOfGitFolderEntries) {
  test::ScratchDir dir;
  for (const size_t files : {size_t{10}, kDriverScanLooks + 1}) {
    const std::string repo = "ws/q" + std::to_string(files);
    dir.MakeDir(repo + "/.git");
    dir.Write(repo + "/.git/config", "[core]\n\tbare = false\n");
    for (size_t i = 0; i < files; ++i) dir.Write(repo + "/.git/f" + std::to_string(i), "");
    const DriverScan scan = ScanRepositoryDrivers(dir.Sub(repo), dir.Sub("ws"), "");
    EXPECT_EQ(scan.uncertain, files > kDriverScanLooks) << files;
  }
}

TEST(ReadGuardTest, DriverKeys) {
  for (const char* key :
       {"filter.x.clean", "filter.x.smudge", "filter.x.process", "filter.x.required",
        "diff.x.command", "diff.x.textconv", "diff.external", "filter.a.b.clean"}) {
    EXPECT_TRUE(IsDriverKey(key)) << key;
  }
  for (const char* key : {"filter.clean", "diff.textconv", "diff.x.binary", "diff.x.xfuncname",
                          "merge.x.driver", "core.pager", "filterx.y.clean"}) {
    EXPECT_FALSE(IsDriverKey(key)) << key;
  }
}

TEST(ReadGuardTest, EveryConfigurationGitCouldReadIsScanned) {
  test::ScratchDir dir;
  const std::string ws = dir.Sub("ws");
  dir.MakeDir("ws/p/src");
  dir.MakeDir("ws/p/.git/modules/lib/a");
  dir.MakeDir("ws/p/.git/worktrees/w");
  dir.MakeDir("home");
  dir.Write("ws/p/.git/config",
            "[core]\n\tbare = false\n[filter \"f1\"]\n\tclean = x\n"
            "[include]\n\tpath = ../inc.cfg\n[includeIf \"onbranch:none\"]\n\tpath = ~/home.cfg\n");
  dir.Write("ws/p/inc.cfg", "[diff \"d1\"]\n\ttextconv = y\n[include]\n\tpath = inc.cfg\n");
  dir.Write("home/home.cfg", "[diff]\n\texternal = z\n");
  dir.Write("ws/p/.git/config.worktree", "[filter \"f2\"]\n\tsmudge = x\n");
  dir.Write("ws/p/.git/modules/lib/a/HEAD", "ref: refs/heads/main\n");
  dir.Write("ws/p/.git/modules/lib/a/config", "[Filter \"F3\"]\n\tprocess = x\n");
  // A linked worktree's .git file, its folder naming the common one.
  dir.MakeDir("ws/w");
  dir.Write("ws/w/.git", "gitdir: ../p/.git/worktrees/w\n");
  dir.Write("ws/p/.git/worktrees/w/commondir", "../..\n");
  dir.Write("ws/p/.git/worktrees/w/config.worktree", "[diff \"d2\"]\n\tcommand = x\n");
  DriverScan scan = ScanRepositoryDrivers(dir.Sub("ws/p/src"), ws, dir.Sub("home"));
  EXPECT_FALSE(scan.uncertain);
  EXPECT_EQ(scan.keys, (V{"filter.f1.clean", "diff.d1.textconv", "diff.external",
                          "filter.f2.smudge", "filter.F3.process"}));
  scan = ScanRepositoryDrivers(dir.Sub("ws/w"), ws, dir.Sub("home"));
  EXPECT_EQ(scan.keys, (V{"diff.d2.command", "filter.f1.clean", "diff.d1.textconv", "diff.external",
                          "filter.f2.smudge", "filter.F3.process"}));
  // Nothing above the workspace is looked at; a file git could not read
  // makes the scan ask git.
  dir.MakeDir("ws/q/.git");
  dir.Write("ws/q/.git/config", "[core]\n\tno such line\n");
  scan = ScanRepositoryDrivers(dir.Sub("ws/q"), dir.Sub("ws/q"), "");
  EXPECT_TRUE(scan.uncertain);
  EXPECT_EQ(scan.keys, V{});
}

TEST(ReadGuardTest, UsersValuesWinAndTheRestIsTurnedOff) {
  const std::string listing =
      "global\0file:/h/.gitconfig\0filter.lfs.clean\ngit-lfs clean -- %f\0"s
      "local\0file:.git/config\0filter.lfs.clean\nevil\0"s
      "local\0file:.git/config\0filter.lfs.required\0"s
      "worktree\0file:.git/config.worktree\0diff.w.textconv\nx\0"s
      "system\0file:/etc/gitconfig\0diff.external\nmy-diff\0"s
      "command\0command line:\0filter.cmd.clean\n\0"s;
  const ReadGuard guard = GuardFromListing({"diff.external", "diff.d.command"}, listing);
  std::vector<std::pair<std::string, std::string>> settings;
  for (const ConfigEntry& e : guard.settings) settings.emplace_back(e.key, e.value);
  EXPECT_EQ(settings, (std::vector<std::pair<std::string, std::string>>{
                          {"diff.external", "my-diff"},
                          {"filter.lfs.clean", "git-lfs clean -- %f"},
                          {"filter.lfs.required", "false"},
                          {"diff.submodule", "short"}}));
  EXPECT_TRUE(guard.no_ext_diff);  // diff.d.command: the user has none
  EXPECT_TRUE(guard.no_textconv);  // diff.w.textconv likewise
  EXPECT_TRUE(GuardFromListing({}, "").empty());
}

TEST(ReadGuardTest, GitIsAskedOnlyWhereADriverIsNamed) {
  test::ScratchDir dir;
  dir.MakeDir("ws/plain/.git");
  dir.Write("ws/plain/.git/config", "[core]\n\tbare = false\n");
  dir.MakeDir("ws/drv/.git");
  dir.Write("ws/drv/.git/config", "[filter \"f\"]\n\tclean = x\n");
  FakeRunner git;
  git.On("config -z --show-scope --show-origin --get-regexp",
         Ran("local\0file:.git/config\0filter.f.clean\nx\0"s));
  EXPECT_TRUE(GuardRead(git, dir.Sub("ws/plain"), dir.Sub("ws"), "").empty());
  EXPECT_EQ(git.Lines(), V{});
  const ReadGuard guard = GuardRead(git, dir.Sub("ws/drv"), dir.Sub("ws"), "");
  ASSERT_EQ(guard.settings.size(), 1u);
  EXPECT_EQ(guard.settings[0].key, "filter.f.clean");
  EXPECT_EQ(guard.settings[0].value, "");
  EXPECT_EQ(git.Lines().size(), 1u);
}

}  // namespace
}  // namespace quillon::git
