#include "core/base/path_contain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/strings.h"
#include "core/testing/scratch_dir.h"

namespace quillon {
namespace {

TEST(PathContainTest, IsWithin) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/home/u/ws", "/home/u/ws", true},
      {"/home/u/ws", "/home/u/ws/a/b", true},
      {"/home/u/ws", "/home/u/ws2/x", false},
      {"/home/u/ws", "/home/u/ws2", false},
      {"/home/u/ws", "/home/u", false},
      {"/home/u/ws", "/etc", false},
      {"/home/u/ws", "", false},
      {"/", "/anything", true},
      {"/", "/", true},
      // An unresolvable path comes back empty from RealPath: empty text
      // holds nothing and lies in nothing.
      {"", "/etc", false},
      {"", "", false},
      {"/home/u/ws", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWithin(c.root, c.path), c.want) << c.root << " vs " << c.path;
  }
}

TEST(PathContainTest, ParentFolderAsWritten) {
  EXPECT_EQ(ParentFolder("/a/b/c"), "/a/b");
  EXPECT_EQ(ParentFolder("/a"), "/");
  EXPECT_EQ(ParentFolder("/"), "/");
  EXPECT_EQ(ParentFolder("a/b"), "a");
  EXPECT_EQ(ParentFolder("name"), ".");
  EXPECT_EQ(ParentFolder(""), ".");
}

TEST(PathContainTest, RealPathResolvesDotsAndLinks) {
  test::ScratchDir d;
  d.MakeDir("ws/proj");
  d.MakeDir("outside");
  d.Link(d.Sub("outside"), "ws/escape");
  d.Link("proj", "ws/alias");
  d.Link("loop", "ws/loop");
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {d.Sub("ws/./proj/"), d.Sub("ws/proj")},
      {d.Sub("ws/proj/../.."), d.path()},
      {d.Sub("ws/escape/f"), d.Sub("outside/f")},
      {d.Sub("ws/alias/new/deeper"), d.Sub("ws/proj/new/deeper")},
      {d.Sub("ws/missing/../proj"), d.Sub("ws/proj")},
      {d.Sub("ws/loop/x"), ""},
      {"/../..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RealPath(c.input), c.want) << "input: " << c.input;
  }
}

TEST(PathContainTest, IsRootFolderAlsoThroughLinks) {
  test::ScratchDir d;
  d.MakeDir("ws");
  d.Link("/", "root");
  d.Link("root", "to-root");
  d.Link(d.Sub("ws"), "to-ws");
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"//", true},
      {"/tmp/..", true},
      {d.Sub("root"), true},
      {d.Sub("to-root"), true},
      {d.Sub("root/.") + "/", true},
      {d.Sub("root/tmp"), false},
      {d.Sub("to-ws"), false},
      {d.Sub("ws"), false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsRootFolder(path), want) << path;
}

TEST(PathContainTest, ConfinedJoin) {
  test::ScratchDir d;
  d.MakeDir("ws/proj");
  d.MakeDir("ws2/x");
  d.MakeDir("outside");
  d.Link(d.Sub("outside"), "ws/escape");
  d.Link(d.Sub("ws/proj"), "inward");
  const std::string base = d.Sub("ws");
  struct Case {
    std::string rel;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"proj", true, d.Sub("ws/proj")},
      {"not/yet/made", true, d.Sub("ws/not/yet/made")},
      {".", true, base},
      {"..", false, ""},
      {"proj/../../outside", false, ""},
      {"/etc", false, ""},
      {d.Sub("ws/proj"), true, d.Sub("ws/proj")},
      {d.Sub("ws2/x"), false, ""},
      {"escape", false, ""},
      {d.Sub("inward"), true, d.Sub("ws/proj")},
      // The system reads each of these as ending at the NUL: "ws/..".
      {std::string("..\0", 3), false, ""},
      {std::string("proj/..\0/x", 10), false, ""},
      {std::string("proj\0", 5), false, ""},
  };
  // The same from a root already canonical: the same answers.
  const std::string root = RealPath(base);
  for (const Case& c : cases) {
    std::string got, below;
    EXPECT_EQ(ConfinedJoin(base, c.rel, &got), c.ok) << "rel: " << c.rel;
    EXPECT_EQ(ConfinedJoinBelow(root, c.rel, &below), c.ok) << "rel: " << c.rel;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << "rel: " << c.rel;
      EXPECT_EQ(below, c.want) << "rel: " << c.rel;
    }
  }
  std::string unused;
  EXPECT_FALSE(ConfinedJoinBelow("", "proj", &unused));
  EXPECT_FALSE(ConfinedJoinBelow("ws", "proj", &unused));  // not canonical: refused
}

// A chain of `length` links ws/l0 -> l1 -> ... -> proj.
void MakeChain(const test::ScratchDir& d, int length) {
  for (int i = 0; i < length; ++i) {
    d.Link(i + 1 < length ? "l" + std::to_string(i + 1) : "proj", "ws/l" + std::to_string(i));
  }
}

TEST(PathContainTest, LinkBudgetOfForty) {
  const struct {
    int chain;
    bool ok;
  } cases[] = {{1, true}, {40, true}, {41, false}, {25000, false}};
  for (const auto& c : cases) {
    test::ScratchDir d;
    d.MakeDir("ws/proj");
    MakeChain(d, c.chain);
    std::string got;
    EXPECT_EQ(ConfinedJoin(d.Sub("ws"), "l0/file", &got), c.ok) << "chain " << c.chain;
    if (c.ok) {
      EXPECT_EQ(got, d.Sub("ws/proj/file"));
    }
    EXPECT_EQ(ResolvePath(d.Sub("ws/l0")).has_value(), c.ok) << "chain " << c.chain;
  }
}

TEST(PathContainTest, LoopsAreRefusedNotFollowedForever) {
  test::ScratchDir d;
  d.MakeDir("ws");
  d.Link("b", "ws/a");
  d.Link("a", "ws/b");
  d.Link("loop", "ws/loop");
  std::string got;
  for (const char* rel : {"a", "b/x", "loop/x", "./a/../a"}) {
    EXPECT_FALSE(ConfinedJoin(d.Sub("ws"), rel, &got)) << rel;
  }
  EXPECT_EQ(RealPath(d.Sub("ws/loop/x")), "");
}

// A chain just past the budget, followed by another name: the kernel
// would resolve the rest of the chain from the link where the budget ran
// out, so no partial answer may look like a place inside the workspace.
TEST(PathContainTest, ChainPastTheBudgetWithATrailingNameFailsClosed) {
  test::ScratchDir d;
  d.MakeDir("ws");
  d.MakeDir("outside");
  for (int i = 0; i < 45; ++i) {
    d.Link(i + 1 < 45 ? "l" + std::to_string(i + 1) : d.Sub("outside"), "ws/l" + std::to_string(i));
  }
  const std::string root = RealPath(d.Sub("ws"));
  for (const char* rel : {"l0/env", "l0/env/deeper", "./l0/../l0/env"}) {
    const std::string real = RealPath(JoinPath(d.Sub("ws"), rel));
    EXPECT_EQ(real, "") << rel;
    EXPECT_FALSE(IsWithin(root, real)) << rel;
    EXPECT_FALSE(ResolvePath(JoinPath(d.Sub("ws"), rel)).has_value()) << rel;
    std::string got;
    EXPECT_FALSE(ConfinedJoin(d.Sub("ws"), rel, &got)) << rel;
  }
  // A chain within the budget still resolves, to where it really leads.
  EXPECT_EQ(RealPath(d.Sub("ws/l5/env")), d.Sub("outside/env"));
}

// Long paths: each component is looked up in the folder reached so far, so
// a path costs time in proportion to its length. The kernel looks a whole
// path up again on every call, and copying the path so far per component
// made 400,000 components take 16 s; 1,500,000 (3 MB) took minutes.
TEST(PathContainTest, LongPathsResolveInOnePass) {
  test::ScratchDir d;
  const std::string root = RealPath(d.path());
  // 2,000 real folders, with "..", "." and a link back up on the way: a
  // path of about 4,000 bytes, close to the system's own limit.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += i ? "/a" : "a";
  ASSERT_EQ(mkdir(d.Sub("a").c_str(), 0755), 0);
  const int dir = open(d.path().c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  int at = openat(dir, "a", O_PATH | O_DIRECTORY);
  for (int i = 1; i < 2000; ++i) {
    ASSERT_EQ(mkdirat(at, "a", 0755), 0);
    const int next = openat(at, "a", O_PATH | O_DIRECTORY);
    close(at);
    at = next;
  }
  ASSERT_EQ(symlinkat("..", at, "up"), 0);
  close(at);
  close(dir);
  EXPECT_EQ(RealPath(d.Sub(deep + "/./up/a/x")), root + "/" + deep + "/x");
  EXPECT_EQ(RealPath(d.Sub(deep + "/../a")), root + "/" + deep);
  std::string back;
  for (int i = 0; i < 2000; ++i) back += "../";
  EXPECT_EQ(RealPath(d.Sub(deep + "/" + back + "b")), root + "/b");
  // 1,500,000 components of a folder that does not exist, then climbing
  // back out of it onto a link that does.
  ASSERT_EQ(symlink(d.Sub("a").c_str(), d.Sub("link").c_str()), 0);
  std::string missing;
  missing.reserve(3'000'000);
  for (int i = 0; i < 1'500'000; ++i) missing += "m/";
  EXPECT_EQ(RealPath(d.Sub(missing)), root + "/" + missing.substr(0, missing.size() - 1));
  std::string out;
  for (int i = 0; i < 1'500'000; ++i) out += "../";
  EXPECT_EQ(RealPath(d.Sub("m/m/m/../../../link/a")), root + "/a/a");
  EXPECT_EQ(RealPath(d.Sub(missing + out + "link")), root + "/a");
  EXPECT_EQ(RealPath(d.Sub(missing + out.substr(3) + "link")), root + "/m/link");
}

// The resolver looks components up through descriptors of the folders it
// reaches: with none to be had (the process at its limit of open files), a
// link out of the workspace must still keep the path out, not be passed
// over as though nothing below could be a link.
TEST(PathContainTest, NoDescriptorLeftFailsClosed) {
  test::ScratchDir d;
  ASSERT_EQ(mkdir(d.Sub("ws").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(d.Sub("ws/in").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(d.Sub("secret").c_str(), 0755), 0);
  ASSERT_EQ(symlink(d.Sub("secret").c_str(), d.Sub("ws/out").c_str()), 0);
  ASSERT_EQ(symlink(d.Sub("secret").c_str(), d.Sub("ws/in/out").c_str()), 0);
  const std::string ws = d.Sub("ws");
  const char* const escapes[] = {"out/key", "in/out/key", "in/../out/key", "in/./out"};
  std::string target;
  for (const char* rel : escapes) EXPECT_FALSE(ConfinedJoin(ws, rel, &target)) << rel;

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spent;
  for (;;) {
    const int fd = dup(0);
    if (fd < 0) break;
    spent.push_back(fd);
  }
  const int exhausted = errno;
  std::vector<bool> confined;
  for (const char* rel : escapes) confined.push_back(ConfinedJoin(ws, rel, &target));
  for (const int fd : spent) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(exhausted, EMFILE);
  for (size_t i = 0; i < confined.size(); ++i) EXPECT_FALSE(confined[i]) << escapes[i];
}

TEST(PathContainTest, TrimAndJoin) {
  EXPECT_EQ(text::StripCSpace("  a b \t\n"), "a b");
  EXPECT_EQ(text::StripCSpace(" \t "), "");
  EXPECT_EQ(JoinPath("/ws", "a"), "/ws/a");
  EXPECT_EQ(JoinPath("/ws/", "a"), "/ws/a");
  EXPECT_EQ(JoinPath("/ws", "/abs"), "/abs");
}

}  // namespace
}  // namespace quillon
