/*
 * Checks the version-line parser against a table of real and malformed lines, then checks PATH
 * lookup, caching and the too-old message. Those checks use small shell scripts in a scratch
 * folder that print a version line.
 */
#include "core/git/git_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

TEST(GitVersionTest, ReadsTheVersionLine) {
  struct Case {
    const char* text;
    bool read;
    GitVersion want;
  };
  // The ten-digit minor in "2.1234567890" is rejected by the nine-digit limit, and a version
  // without a minor is rejected.
  const Case cases[] = {
      {"git version 2.30.2\n", true, {2, 30, 2}},
      {"git version 2.39.5.windows.1\n", true, {2, 39, 5}},
      {"git version 2.37.1 (Apple Git-137.1)\n", true, {2, 37, 1}},
      {"git version 3.0\n", true, {3, 0, 0}},
      {"git version 2.45.rc0\n", true, {2, 45, 0}},
      {"git version 2\n", false, {}},
      {"git version x.1\n", false, {}},
      {"git version 2.1234567890\n", false, {}},
      {"hub version 2.14.2\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const std::optional<GitVersion> v = ParseGitVersion(c.text);
    ASSERT_EQ(v.has_value(), c.read) << c.text;
    if (!v) continue;
    // Versions are compared through VersionText because GitVersion has only operator<, no
    // operator==.
    EXPECT_EQ(VersionText(*v), VersionText(c.want)) << c.text;
  }
  EXPECT_TRUE((GitVersion{2, 29, 9} < kOldestSupportedGit));
  EXPECT_FALSE((GitVersion{2, 30, 0} < kOldestSupportedGit));
}

void WriteGit(const test::ScratchDir& d, const std::string& rel, const std::string& version) {
  d.Write(rel, "#!/bin/sh\necho 'git version " + version + "'\n");
  chmod(d.Sub(rel).c_str(), 0755);
}

TEST(GitVersionTest, FindsGitOnPathAndNoticesAReplacement) {
  test::ScratchDir d;
  d.MakeDir("empty");
  d.MakeDir("old");
  d.MakeDir("new");
  WriteGit(d, "old/git", "2.29.2");
  WriteGit(d, "new/git", "2.30.1");
  // This file is not made executable, so the search skips it. Because "old" is listed before
  // "new", the 2.29.2 script is found first.
  d.Write("empty/git", "not executable");
  const std::string path = d.Sub("empty") + ":" + d.Sub("old") + ":" + d.Sub("new");
  FoundGit found = FindGit(path);
  EXPECT_EQ(found.path, d.Sub("old/git"));
  ASSERT_TRUE(found.version);
  EXPECT_EQ(TooOldGit(found),
            "git 2.29.2 (" + d.Sub("old/git") + ") is too old: Quillon needs git 2.30 or later");
  // Replaced (another file now): asked again.
  unlink(d.Sub("old/git").c_str());
  // After unlink and rewrite, the file's identity (inode, modification time) differs, so the
  // cached 2.29.2 answer does not apply.
  WriteGit(d, "old/git", "2.30.0");
  found = FindGit(path);
  ASSERT_TRUE(found.version);
  EXPECT_EQ(VersionText(*found.version), "2.30.0");
  EXPECT_FALSE(TooOldGit(found));
  // None at all, or one that tells nothing: nothing is refused.
  EXPECT_EQ(FindGit(d.Sub("empty")).path, "");
  // When no git is found, the version is unset and nothing is refused.
  EXPECT_FALSE(TooOldGit(FindGit(d.Sub("empty"))));
  // With only "new" searched, the git found prints text that does not parse, so no version is
  // returned.
  d.Write("new/git", "#!/bin/sh\necho 'what version?'\n");
  EXPECT_FALSE(FindGit(d.Sub("new")).version);
}

}  // namespace
}  // namespace quillon::git
