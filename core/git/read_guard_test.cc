#include "core/git/read_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
// the drop count's byte comes first), `extended` adds the second flags word;
// the flags name the whole name's length, `named` when given (a version 4
// name that keeps part of the previous one).
std::string Entry(uint32_t version, uint32_t mode, const std::string& path, bool extended = false,
                  char drop = 0, size_t hash = 20, size_t named = std::string::npos) {
  std::string e(24, '\0');
  e += Be32(mode);
  e += std::string(12, '\0') + std::string(hash, '\x11');
  const size_t length = std::min<size_t>(named == std::string::npos ? path.size() : named, 0xfff);
  e.push_back(static_cast<char>((extended ? 0x40 : 0) | length >> 8));
  e.push_back(static_cast<char>(length & 0xff));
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
  // git reads an entry's second flags word whenever its extended flag is
  // set, in a version 2 index too (it writes none there): an entry of 7
  // bytes' name so read, then a gitlink named "z" whose bytes a reading
  // that skips no second word would take for the rest of one entry.
  EXPECT_EQ(IndexGitlinks(Index(2, {Entry(2, file, "aaaaaaa", true), Entry(2, link, "z")})),
            (V{"z"}));
  // The name's length is the flags' (a NUL inside does not end the entry;
  // git's file operations stop at it); all twelve bits set: up to a NUL.
  EXPECT_EQ(IndexGitlinks(Index(2, {Entry(2, file, "aaaaaaa\0bbbbbbb"s), Entry(2, link, "z")})),
            (V{"z"}));
  EXPECT_EQ(IndexGitlinks(Index(2, {Entry(2, link, "lib\0hidden"s)})), (V{"lib"}));
  EXPECT_EQ(IndexGitlinks(Index(3, {Entry(3, link, std::string(5000, 'p'))})),
            (V{std::string(5000, 'p')}));
  // Version 4: "lib/one", then drop 3 ("one") and add "two".
  EXPECT_EQ(
      IndexGitlinks(Index(4, {Entry(4, file, "lib/one"), Entry(4, link, "two", false, 3, 20, 7)})),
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

// A git folder as git makes it, with `config` as its configuration.
void MakeGitFolder(const test::ScratchDir& dir, const std::string& git_dir,
                   const std::string& config) {
  dir.MakeDir(git_dir + "/objects");
  dir.MakeDir(git_dir + "/refs");
  dir.Write(git_dir + "/HEAD", "ref: refs/heads/main\n");
  dir.Write(git_dir + "/config", config);
}

// Waits (some tens of milliseconds) until the files written so far are
// older than what a listing's start counts as changed with it.
void LetTheFileClockMove() {
  struct timespec tick {};
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  const long long ms = std::max(10LL, 2 * (tick.tv_sec * 1000LL + tick.tv_nsec / 1000000)) + 5;
  usleep(static_cast<useconds_t>(ms * 1000));
}

TEST(ReadGuardTest, AnIndexIsReadThroughOneBufferAndNamesItsSharedIndex) {
  test::ScratchDir dir;
  const uint32_t file = 0100644, link = 0160000;
  // Far more entries than the buffer holds, a gitlink at the very end, and
  // a split index's link extension (the shared index's id, then bitmaps).
  std::vector<std::string> entries;
  entries.reserve(4001);
  for (int i = 0; i < 4000; ++i) entries.push_back(Entry(2, file, "src/file" + std::to_string(i)));
  entries.push_back(Entry(2, link, "zz/sub"));
  std::string index = "DIRC" + Be32(2) + Be32(static_cast<uint32_t>(entries.size()));
  for (const std::string& e : entries) index += e;
  const std::string id(20, '\xab');
  index += "TREE" + Be32(3) + "abc" + "link" + Be32(28) + id + std::string(8, '\0');
  index += std::string(20, '\x01');  // the file's own id
  ASSERT_GT(index.size(), 3 * kIndexBufferBytes);
  dir.Write("index", index);
  Result<IndexFacts> facts = ReadIndexFacts(dir.Sub("index"));
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->exists);
  EXPECT_FALSE(facts->unreadable);
  EXPECT_EQ(facts->links, V{"zz/sub"});
  std::string hex;
  for (int i = 0; i < 20; ++i) hex += "ab";
  EXPECT_EQ(facts->shared, hex);
  // Extensions that run past the file: read as not git's.
  dir.Write("cut", index.substr(0, index.size() - 30));
  facts = ReadIndexFacts(dir.Sub("cut"));
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->unreadable);
  // No index at all; an index that is a FIFO is named, never waited on.
  facts = ReadIndexFacts(dir.Sub("none"));
  ASSERT_TRUE(facts.ok());
  EXPECT_FALSE(facts->exists);
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  facts = ReadIndexFacts(dir.Sub("fifo"));
  ASSERT_FALSE(facts.ok());
  EXPECT_EQ(facts.status().message(), "Cannot read the repository: " + dir.Sub("fifo") +
                                          " is not a regular file; a read does not wait on it");
}

TEST(ReadGuardTest, TheGitlinksKeptOfAnIndexStayWithinTheirBudgets) {
  test::ScratchDir dir;
  const uint32_t link = 0160000;
  const auto facts_of = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> entries;
    entries.reserve(paths.size());
    for (const std::string& path : paths) entries.push_back(Entry(2, link, path));
    dir.Write("index", Index(2, entries));
    Result<IndexFacts> facts = ReadIndexFacts(dir.Sub("index"));
    EXPECT_TRUE(facts.ok());
    return facts.ok() ? *facts : IndexFacts();
  };
  const auto numbered = [](size_t n, size_t width) {
    std::vector<std::string> paths;
    paths.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string number = std::to_string(100000 + i);
      paths.push_back(std::string(width - number.size(), 'p') + number);
    }
    return paths;
  };
  // Up to the budget and one more: every one kept.
  IndexFacts facts = facts_of(numbered(kSubmoduleBudget + 1, 8));
  EXPECT_EQ(facts.links.size(), kSubmoduleBudget + 1);
  EXPECT_FALSE(facts.more_links);
  // Past it by count, or by the bytes of long paths (each as long as an
  // entry may be): the rest are not kept, and that is said.
  for (const auto& [count, width] : {std::pair<size_t, size_t>{kSubmoduleBudget + 80, 8},
                                     {kSubmoduleBudget, kIndexBufferBytes - 64}}) {
    facts = facts_of(numbered(count, width));
    EXPECT_TRUE(facts.more_links) << count;
    EXPECT_LT(facts.links.size(), count);
    size_t bytes = 0;
    for (const std::string& path : facts.links) bytes += path.size();
    EXPECT_LE(bytes, kGitlinkBytes);
  }
}

TEST(ReadGuardTest, APlainRepositoryNeedsNoGitAndEveryOtherIsListedByGit) {
  test::ScratchDir dir;
  MakeGitFolder(dir, "ws/plain/.git", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n");
  dir.MakeDir("ws/plain/src");
  // Each of these makes git read more than the plain .git folder's files.
  MakeGitFolder(dir, "ws/drv/.git", "[filter \"f\"]\n\tclean = x\n");
  MakeGitFolder(dir, "ws/inc/.git", "[Include]\n\tpath = /proc/self/cwd/x.cfg\n");
  dir.MakeDir("ws/pointer");
  dir.Write("ws/pointer/.git", "gitdir: gd\nx\n");
  MakeGitFolder(dir, "ws/common/.git", "");
  dir.Write("ws/common/.git/commondir", "..\n");
  MakeGitFolder(dir, "ws/sub/.git", "");
  dir.Write("ws/sub/.git/index", Index(2, {Entry(2, 0160000, "lib")}));
  LetTheFileClockMove();
  FakeRunner git;
  git.On("config -z --show-scope --show-origin --list",
         Ran("local\0file:.git/config\0filter.f.clean\nx\0"s));
  EXPECT_TRUE(GuardRead(git, dir.Sub("ws/plain/src"), dir.Sub("ws"), "").empty());
  EXPECT_EQ(git.Lines(), V{});
  for (const char* repo : {"ws/drv", "ws/inc", "ws/pointer", "ws/common", "ws/sub"}) {
    git.calls.clear();
    git.place = RepoPlace{dir.Sub(std::string(repo) + "/.git"),
                          dir.Sub(std::string(repo) + "/.git"), dir.Sub(repo)};
    const ReadGuard guard = GuardRead(git, dir.Sub(repo), dir.Sub("ws"), "");
    EXPECT_EQ(git.Lines().size(), 1u) << repo;
    ASSERT_FALSE(guard.settings.empty()) << repo;
    EXPECT_EQ(guard.settings[0].key, "filter.f.clean");
    EXPECT_EQ(guard.settings[0].value, "");
  }
  // Asked again only once a file git's answer came from changes.
  git.calls.clear();
  GuardRead(git, dir.Sub("ws/drv"), dir.Sub("ws"), "");
  EXPECT_EQ(git.Lines(), V{});
  dir.Write("ws/drv/.git/config", "[filter \"f\"]\n\tclean = xy\n");
  GuardRead(git, dir.Sub("ws/drv"), dir.Sub("ws"), "");
  EXPECT_EQ(git.Lines().size(), 1u);
}

TEST(ReadGuardTest, AConfigurationChangedWhileGitListedItIsAskedAgain) {
  // git read the file before the change (an archive being unpacked writes
  // it after creating it): an answer kept against the file as it is after
  // the listing would stand for settings git never listed.
  test::ScratchDir dir;
  MakeGitFolder(dir, "ws/p/.git", "[filter \"f\"]\n");
  struct Changing final : Runner {
    FakeRunner inner;
    std::string config;
    RepoPlace place;
    int listings = 0;
    GitResult Run(const Args& a, const std::string& f, TimeLimit l) override {
      return inner.Run(a, f, l);
    }
    GitResult RunWithCredentials(const Args& a, const std::string& f, TimeLimit l,
                                 const Credentials& c) override {
      return inner.RunWithCredentials(a, f, l, c);
    }
    LocatedRun RunLocated(const Args&, const std::string&, TimeLimit) override {
      if (++listings > 1)
        return {Ran("local\0file:.git/config\0filter.f.clean\nx\0"s), true, place};
      LocatedRun run{Ran("local\0file:.git/config\0core.bare\nfalse\0"s), true, place};
      if (FILE* file = fopen(config.c_str(), "w")) {
        fputs("[filter \"f\"]\n\tclean = x\n", file);
        fclose(file);
      }
      return run;
    }
  } git;
  git.config = dir.Sub("ws/p/.git/config");
  git.place = RepoPlace{dir.Sub("ws/p/.git"), dir.Sub("ws/p/.git"), dir.Sub("ws/p")};
  EXPECT_TRUE(GuardRead(git, dir.Sub("ws/p"), dir.Sub("ws"), "").empty());
  const ReadGuard guard = GuardRead(git, dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_EQ(git.listings, 2);
  ASSERT_EQ(guard.settings.size(), 1u);
  EXPECT_EQ(guard.settings[0].key, "filter.f.clean");
}

TEST(ReadGuardTest, AFileGitWouldWaitOnRefusesTheReadBeforeGitRuns) {
  for (const char* special : {"ws/p/.git/config", "ws/p/.git/commondir", "ws/p/.git/index",
                              "ws/p/.git/HEAD", "ws/p/.git"}) {
    test::ScratchDir dir;
    if (std::string(special) != "ws/p/.git") MakeGitFolder(dir, "ws/p/.git", "");
    dir.MakeDir("ws/p");
    unlink(dir.Sub(special).c_str());
    ASSERT_EQ(mkfifo(dir.Sub(special).c_str(), 0600), 0);
    FakeRunner git;
    const ReadGuard guard = GuardRead(git, dir.Sub("ws/p"), dir.Sub("ws"), "");
    EXPECT_EQ(guard.refused, "Cannot read the repository: " + dir.Sub(special) +
                                 " is not a regular file; a read does not wait on it");
    EXPECT_EQ(git.Lines(), V{}) << special;
  }
}

TEST(ReadGuardTest, ASubmoduleWhoseWorkTreeGitFindsOutsideIsNotEntered) {
  test::ScratchDir dir;
  MakeGitFolder(dir, "ws/p/.git", "");
  dir.Write("ws/p/.git/index", Index(2, {Entry(2, 0160000, "lib")}));
  dir.MakeDir("ws/p/lib");
  dir.Write("ws/p/lib/.git", "gitdir: ../.git/modules/lib\n");
  dir.MakeDir("home");
  FakeRunner git;
  git.place = RepoPlace{dir.Sub("ws/p/.git/modules/lib"), dir.Sub("ws/p/.git/modules/lib"),
                        dir.Sub("home")};
  // The superproject first (its own place), then the submodule's answer.
  struct Placed final : Runner {
    FakeRunner& inner;
    std::vector<RepoPlace> places;
    explicit Placed(FakeRunner& r) : inner(r) {}
    GitResult Run(const Args& a, const std::string& f, TimeLimit l) override {
      return inner.Run(a, f, l);
    }
    GitResult RunWithCredentials(const Args& a, const std::string& f, TimeLimit l,
                                 const Credentials& c) override {
      return inner.RunWithCredentials(a, f, l, c);
    }
    LocatedRun RunLocated(const Args& a, const std::string& f, TimeLimit l) override {
      LocatedRun run{inner.Run(a, f, l), true, places.at(inner.calls.size() - 1)};
      return run;
    }
  } placed(git);
  placed.places = {RepoPlace{dir.Sub("ws/p/.git"), dir.Sub("ws/p/.git"), dir.Sub("ws/p")},
                   RepoPlace{dir.Sub("ws/p/.git/modules/lib"), dir.Sub("ws/p/.git/modules/lib"),
                             dir.Sub("home")}};
  const ReadGuard guard = GuardRead(placed, dir.Sub("ws/p"), dir.Sub("ws"), "");
  EXPECT_EQ(git.calls.size(), 2u);
  EXPECT_EQ(git.calls[1].folder, dir.Sub("ws/p/lib"));
  std::vector<std::pair<std::string, std::string>> settings;
  for (const ConfigEntry& e : guard.settings) settings.emplace_back(e.key, e.value);
  EXPECT_EQ(settings, (std::vector<std::pair<std::string, std::string>>{
                          {"diff.ignoreSubmodules", "all"}, {"diff.submodule", "short"}}));
}

TEST(ReadGuardTest, TrustIsTheUsersOwnAsGitReadsSafeDirectory) {
  test::ScratchDir dir;
  dir.MakeDir("home/ws/p");
  dir.MakeDir("home/ws/q");
  const std::string p = dir.Sub("home/ws/p");
  dir.MakeDir("home/ws/p/.git");
  dir.MakeDir("home/ws/planted/.git");
  const auto trusted = [&](const std::string& listing) {
    return TrustedInListing(listing, p, p + "/.git", dir.Sub("home"));
  };
  const auto entry = [](const char* scope, const std::string& value) {
    return std::string(scope) + '\0' + "file:x" + '\0' + "quillon.trustedrepository\n" + value +
           '\0';
  };
  EXPECT_TRUE(trusted(entry("global", p)));
  EXPECT_TRUE(trusted(entry("system", "~/ws/p")));
  EXPECT_TRUE(trusted(entry("global", "*")));
  EXPECT_TRUE(trusted(entry("global", dir.Sub("home/ws/q/../p"))));
  EXPECT_FALSE(trusted(entry("global", dir.Sub("home/ws/q"))));
  EXPECT_FALSE(trusted(entry("global", dir.Sub("home/ws"))));  // a folder above: another repository
  EXPECT_FALSE(trusted(entry("local", p)));
  EXPECT_FALSE(trusted(entry("worktree", "*")));
  EXPECT_FALSE(trusted(entry("global", p) + entry("global", "")));  // an empty value forgets
  EXPECT_TRUE(trusted(entry("global", "") + entry("global", p)));
  EXPECT_FALSE(trusted(""));
  // A repository elsewhere whose work tree (core.worktree) is the trusted
  // folder: its own git folder is not trusted.
  EXPECT_FALSE(
      TrustedInListing(entry("global", p), p, dir.Sub("home/ws/planted/.git"), dir.Sub("home")));
  // Nor is one unpacked inside the trusted folder; its submodules' and
  // linked worktrees' git folders (within its own) are its own.
  dir.MakeDir("home/ws/p/vendor/x/.git");
  EXPECT_FALSE(TrustedInListing(entry("global", p), p, p + "/vendor/x/.git", dir.Sub("home")));
  dir.MakeDir("home/ws/p/.git/worktrees/w");
  EXPECT_TRUE(TrustedInListing(entry("global", p), p, p + "/.git/worktrees/w", dir.Sub("home")));
}

}  // namespace
}  // namespace quillon::git
