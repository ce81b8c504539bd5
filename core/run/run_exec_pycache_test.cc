#include "core/run/run_exec_pycache.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::run {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RunExecPycacheTest, DepthAndSkippedFolders) {
  test::ScratchDir d;
  struct Case {
    const char* cache;  // a __pycache__ folder, relative to the start
    bool removed;
  };
  const Case cases[] = {
      {"__pycache__", true},
      {"a/__pycache__", true},
      {"a/b/__pycache__", true},
      {"a/b/c/__pycache__", false},
      {"node_modules/__pycache__", false},
      {"x/node_modules/__pycache__", false},
      {".git/__pycache__", false},
      {".venv/__pycache__", false},
      {"venv/__pycache__", false},
      {"env/__pycache__", false},
      {"site-packages/__pycache__", false},
      {"__pypackages__/__pycache__", false},
      {".tox/__pycache__", false},
      {"Node_Modules/__pycache__", true},
      {"ENV/__pycache__", true},
  };
  for (const Case& c : cases) {
    d.MakeDir(std::string("start/") + c.cache);
    d.Write(std::string("start/") + c.cache + "/m.cpython-312.pyc", "x");
  }
  ClearPycache(d.Sub("start"));
  for (const Case& c : cases) {
    EXPECT_EQ(!Exists(d.Sub(std::string("start/") + c.cache)), c.removed) << c.cache;
  }
}

TEST(RunExecPycacheTest, TrailingSeparatorReachesOneLevelDeeper) {
  test::ScratchDir d;
  d.MakeDir("s/a/b/c/__pycache__");
  d.MakeDir("s/a/b/c/d/__pycache__");
  ClearPycache(d.Sub("s") + "/");
  EXPECT_FALSE(Exists(d.Sub("s/a/b/c/__pycache__")));
  EXPECT_TRUE(Exists(d.Sub("s/a/b/c/d/__pycache__")));
}

TEST(RunExecPycacheTest, LinksAndFilesStay) {
  test::ScratchDir d;
  d.MakeDir("target/__pycache__");
  d.Write("target/__pycache__/keep.pyc", "x");
  d.MakeDir("s/linked");
  d.Link(d.Sub("target"), "s/linked/__pycache__");  // a link named __pycache__
  d.Link(d.Sub("target"), "s/via");                 // a link to a folder holding one
  d.MakeDir("s/f");
  d.Write("s/f/__pycache__", "a file");
  d.MakeDir("s/__pycache__/inner");
  d.Link(d.Sub("target"), "s/__pycache__/inner/out");  // removing the cache removes the link only
  ClearPycache(d.Sub("s"));
  EXPECT_TRUE(Exists(d.Sub("s/linked/__pycache__")));
  EXPECT_TRUE(Exists(d.Sub("target/__pycache__/keep.pyc")));
  EXPECT_TRUE(Exists(d.Sub("s/f/__pycache__")));
  EXPECT_FALSE(Exists(d.Sub("s/__pycache__")));
}

TEST(RunExecPycacheTest, MissingStartAndUnremovableParts) {
  test::ScratchDir d;
  ClearPycache(d.Sub("nope"));
  ClearPycache("");
  d.MakeDir("s/__pycache__/locked");
  d.Write("s/__pycache__/locked/x.pyc", "x");
  d.Write("s/__pycache__/y.pyc", "y");
  chmod(d.Sub("s/__pycache__/locked").c_str(), 0500);
  ClearPycache(d.Sub("s"));
  const bool root = geteuid() == 0;  // root removes it anyway
  EXPECT_FALSE(Exists(d.Sub("s/__pycache__/y.pyc")));
  EXPECT_EQ(Exists(d.Sub("s/__pycache__/locked/x.pyc")), !root);
  chmod(d.Sub("s/__pycache__/locked").c_str(), 0700);
}

}  // namespace
}  // namespace quillon::run
