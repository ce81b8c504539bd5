#include "core/git/repo_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

TEST(RepoFilesTest, UnmergedTargetStaysInsideAndOnTheList) {
  test::ScratchDir dir;
  dir.MakeDir("repo/sub");
  dir.Write("repo/a.txt", "x");
  dir.Write("repo/sub/b.txt", "x");
  dir.Write("repo/clean.txt", "x");
  dir.Write("outside.txt", "x");
  dir.Link(dir.Sub("outside.txt"), "repo/link.txt");
  const std::string top = dir.Sub("repo");
  const std::vector<std::string> unmerged = {"a.txt", "sub/b.txt", "link.txt", "gone.txt"};
  struct Case {
    std::string requested;
    bool ok;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"sub/b.txt", true},
      {"./sub/../a.txt", true},
      {top + "/a.txt", true},
      {"clean.txt", false},  // inside, but not unmerged
      {"../outside.txt", false},
      {dir.Sub("outside.txt"), false},
      {"link.txt", false},  // unmerged, but leads outside the repository
      {"gone.txt", false},
      {"sub", false},
      {"", false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    const auto target = UnmergedFileTarget(top, c.requested, unmerged);
    EXPECT_EQ(target.has_value(), c.ok) << c.requested;
  }
  EXPECT_EQ(UnmergedFileTarget(top, "a.txt", unmerged).value_or(""), top + "/a.txt");
}

}  // namespace
}  // namespace quillon::git
