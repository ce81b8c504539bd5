#include "core/venv/venv_paths.h"

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::venv {
namespace {

TEST(VenvPathsTest, PathsSameIsLexical) {
  struct Case {
    const char* a;
    const char* b;
    bool windows;
    bool same;
  };
  const Case cases[] = {
      {"/w/p/.venv", "/w/p/.venv/", false, true},
      {"/w/p/./x/../.venv", "/w/p/.venv", false, true},
      {"/w//p", "/w/p", false, true},
      {"/w/P", "/w/p", false, false},
      {"", "", false, false},
      {"/w", "", false, false},
      {"rel/x", "/cwd/rel/x", false, false},
      {"C:/Work/P", "c:\\work\\p\\", true, true},
      {"/..", "/", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathsSame(c.a, c.b, c.windows), c.same) << c.a << " vs " << c.b;
  }
}

TEST(VenvPathsTest, NormalizeKeepsLeadingParentsOfRelativePaths) {
  EXPECT_EQ(NormalizeLexically("a/../../b"), "../b");
  EXPECT_EQ(NormalizeLexically("./"), ".");
  EXPECT_EQ(NormalizeLexically("/a/b/.."), "/a");
}

TEST(VenvPathsTest, EffectiveBaseStaysInsideTheWorkspace) {
  test::ScratchDir dir;
  dir.MakeDir("ws/proj");
  dir.MakeDir("outside");
  dir.Write("ws/file.txt", "x");
  dir.Link(dir.Sub("outside"), "ws/escape");
  dir.Link(dir.Sub("ws/proj"), "ws/alias");
  const std::string ws = dir.Sub("ws");
  struct Case {
    std::string project;
    std::string expected;
  };
  const Case cases[] = {
      {"", ws},
      {"proj", ws + "/proj"},
      {"missing", ws},
      {"file.txt", ws},
      {"alias", ws + "/alias"},  // a link inside stays as joined
      {ws + "/proj", ws + "/proj"},
      {dir.Sub("outside"), ws},  // absolute elsewhere
      {"../outside", ws},
      {"escape", ws},  // a link leading out
  };
  for (const Case& c : cases) EXPECT_EQ(EffectiveBase(ws, c.project), c.expected) << c.project;
}

TEST(VenvPathsTest, RelativePathAndNames) {
  EXPECT_EQ(RelativePath("/w/p/a/.venv", "/w/p"), "a/.venv");
  EXPECT_EQ(RelativePath("/w/p", "/w/p/"), ".");
  EXPECT_EQ(RelativePath("/w/q", "/w/p"), "../q");
  EXPECT_EQ(BaseName("/w/p/.venv"), ".venv");
  EXPECT_EQ(DirName("/w/p/node_modules"), "/w/p");
  EXPECT_EQ(DirName("/node_modules"), "/");
  EXPECT_EQ(DirName("node_modules"), "");
}

}  // namespace
}  // namespace quillon::venv
