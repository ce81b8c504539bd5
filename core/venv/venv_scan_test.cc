#include "core/venv/venv_scan.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "core/testing/scratch_dir.h"

namespace quillon::venv {
namespace {

TEST(ProjectTypeTest, MarkersDecideByPrecedence) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const char* type;
  };
  const Case cases[] = {
      {{"package.json", "requirements.txt"}, {}, "python"},
      {{"package.json", "tool.py"}, {}, "python"},
      {{"package.json"}, {}, "node"},
      {{"go.mod", "Cargo.toml"}, {}, "go"},
      {{"Cargo.toml", "Makefile"}, {}, "rust"},
      {{"CMakeLists.txt"}, {}, "c_cpp"},
      {{"x.hpp"}, {}, "c_cpp"},
      {{"A.C", "b.PY"}, {}, "unknown"},
      {{}, {"go.mod"}, "go"},  // names only: a folder counts
      {{"README.md"}, {}, "unknown"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    for (const std::string& f : c.folders) dir.MakeDir(f);
    for (const std::string& f : c.files) dir.Write(f, "");
    EXPECT_EQ(DetectProjectType(dir.path()), c.type) << testing::PrintToString(c.files);
  }
  test::ScratchDir dir;
  dir.Write("f", "");
  EXPECT_EQ(DetectProjectType(dir.Sub("missing")), "unknown");
  EXPECT_EQ(DetectProjectType(dir.Sub("f")), "unknown");
  EXPECT_EQ(DetectProjectType(""), "unknown");
}

void MakeVenv(const test::ScratchDir& dir, const std::string& rel) {
  dir.MakeDir(rel + "/bin");
  dir.Write(rel + "/pyvenv.cfg", "home = /usr/bin\n");
  dir.Write(rel + "/bin/python3", "");
}

std::vector<std::string> Paths(const std::vector<ScanEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const ScanEntry& e : entries) out.push_back(e.path);
  return out;
}

TEST(ScanTest, ProbesFirstThenWalksThreeLevels) {
  test::ScratchDir dir;
  MakeVenv(dir, "a/b/.venv");        // found: a/b examined, .venv entered
  MakeVenv(dir, "a/b/c");            // found at depth 2
  MakeVenv(dir, "x/y/z/.venv");      // depth 3: not examined
  MakeVenv(dir, "env");              // probed
  MakeVenv(dir, ".venv");            // probed first
  MakeVenv(dir, "node_modules/v");   // skipped folder
  MakeVenv(dir, ".hidden/v");        // hidden folder not entered
  MakeVenv(dir, "build");            // its own name is skipped
  MakeVenv(dir, ".env/inner");       // .env is entered
  dir.MakeDir("cfgdir/pyvenv.cfg");  // a folder named pyvenv.cfg is no marker
  const std::vector<ScanEntry> found = ScanVenvDirs(dir.path());
  std::vector<std::string> paths = Paths(found);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], ".venv");
  EXPECT_EQ(paths[1], "env");
  std::vector<std::string> walked(paths.begin() + 2, paths.end());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{".env/inner", "a/b/.venv", "a/b/c"}));
  EXPECT_EQ(found[0].full_path, dir.Sub(".venv"));
  EXPECT_EQ(found[0].name, ".venv");
}

TEST(ScanTest, OneEntryPerEnvironmentAndLinksNotEntered) {
  test::ScratchDir dir;
  MakeVenv(dir, "real/venv");
  MakeVenv(dir, "elsewhere/deep");
  dir.Link(dir.Sub("real/venv"), ".venv");    // probed through the link
  dir.Link(dir.Sub("elsewhere"), "linkdir");  // never entered
  const std::vector<ScanEntry> found = ScanVenvDirs(dir.path());
  std::vector<std::string> paths = Paths(found);
  EXPECT_EQ(paths, (std::vector<std::string>{".venv", "elsewhere/deep"}));
  EXPECT_EQ(found[0].full_path, dir.Sub(".venv"));
}

TEST(ScanTest, MarkerLinksCountByTheirTarget) {
  test::ScratchDir dir;
  dir.MakeDir("a/linked/bin");
  dir.Write("a/linked/bin/python", "");
  dir.Write("real.cfg", "home = /usr/bin\n");
  dir.Link(dir.Sub("real.cfg"), "a/linked/pyvenv.cfg");  // a link to a file: a marker
  dir.MakeDir("a/broken");
  dir.Link(dir.Sub("nothing-here"), "a/broken/pyvenv.cfg");  // listed, but no file
  dir.MakeDir("a/cfgdir/real-dir");
  dir.Link(dir.Sub("a/cfgdir/real-dir"), "a/cfgdir/pyvenv.cfg");  // a link to a folder: none
  EXPECT_EQ(Paths(ScanVenvDirs(dir.path())), (std::vector<std::string>{"a/linked"}));
}

// A creation cut short (a full disk, a killed `python -m venv`) leaves the
// marker and empty folders: no environment until its interpreter is there.
TEST(ScanTest, AnEnvironmentNeedsItsInterpreter) {
  test::ScratchDir dir;
  MakeVenv(dir, "whole");
  dir.MakeDir("cut/bin");
  dir.MakeDir("cut/lib");
  dir.Write("cut/pyvenv.cfg", "");
  dir.MakeDir("gone/bin");
  dir.Write("gone/pyvenv.cfg", "");
  dir.Link(dir.Sub("no-such-python"), "gone/bin/python3");  // its base interpreter removed
  dir.MakeDir("folder/bin/python3");                        // a folder is no interpreter
  dir.Write("folder/pyvenv.cfg", "");
  dir.MakeDir("win/Scripts");
  dir.Write("win/pyvenv.cfg", "");
  dir.Write("win/Scripts/python.exe", "");
  std::vector<std::string> paths = Paths(ScanVenvDirs(dir.path()));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"whole", "win"}));
  for (const char* half : {"cut", "gone", "folder"}) {
    EXPECT_FALSE(IsVenvDir(dir.Sub(half))) << half;
    EXPECT_EQ(ActivationKind(dir.Sub(half)), "") << half;
    EXPECT_FALSE(StillAnEnvironment(dir.Sub(half), "python")) << half;
  }
  EXPECT_TRUE(IsVenvDir(dir.Sub("whole")));
}

TEST(ScanTest, FoldersBeyondTheDepthAreNeverRead) {
  test::ScratchDir dir;
  dir.MakeDir("a/b/c/d/e");
  MakeVenv(dir, "a/b/c/d/e/v");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Opening a watched folder (to list it) shows as IN_OPEN on its watch.
  const int examined = inotify_add_watch(watch, dir.Sub("a/b/c").c_str(), IN_OPEN);
  const int too_deep = inotify_add_watch(watch, dir.Sub("a/b/c/d").c_str(), IN_OPEN);
  ASSERT_GE(examined, 0);
  ASSERT_GE(too_deep, 0);
  EXPECT_TRUE(ScanVenvDirs(dir.path()).empty());
  std::set<int> opened;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->mask & IN_ISDIR) opened.insert(event->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(opened.count(examined), 1u);
  EXPECT_EQ(opened.count(too_deep), 0u) << "a folder four levels down was listed";
}

TEST(ScanTest, BaseItselfAndMissingBase) {
  test::ScratchDir dir;
  MakeVenv(dir, "proj");
  const std::vector<ScanEntry> found = ScanVenvDirs(dir.Sub("proj"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, ".");
  EXPECT_EQ(found[0].name, "proj");
  EXPECT_TRUE(ScanVenvDirs(dir.Sub("missing")).empty());
}

TEST(ActivationKindTest, KindsAndRefusals) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const char* kind;
  };
  const Case cases[] = {
      {{"pyvenv.cfg", "bin/python3", "go.mod", "a.c"}, {"bin"}, "python"},
      {{"pyvenv.cfg", "a.c"}, {"bin"}, "c_cpp"},  // no interpreter: no environment
      {{"go.mod"}, {}, "go"},
      {{"Cargo.toml"}, {}, "rust"},
      {{"main.cc"}, {}, "c_cpp"},
      {{"CMakeLists.txt"}, {}, "c_cpp"},
      {{"a.h", "b.hpp"}, {}, ""},
      {{}, {"Makefile"}, ""},
      {{}, {"x.c"}, ""},  // a folder with a source name is no source
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    for (const std::string& f : c.folders) dir.MakeDir(f);
    for (const std::string& f : c.files) dir.Write(f, "");
    EXPECT_EQ(ActivationKind(dir.path()), c.kind) << testing::PrintToString(c.files);
  }
  test::ScratchDir dir;
  dir.MakeDir("p/node_modules");
  dir.Write("file", "");
  EXPECT_EQ(ActivationKind(dir.Sub("p/node_modules")), "node");
  EXPECT_EQ(ActivationKind(dir.Sub("p")), "");
  EXPECT_EQ(ActivationKind(dir.Sub("missing")), "");
  EXPECT_EQ(ActivationKind(dir.Sub("file")), "");
}

TEST(StillAnEnvironmentTest, KeepsStoredProjectFolders) {
  test::ScratchDir dir;
  dir.MakeDir("go");
  dir.Write("go/go.mod", "module x\n");
  dir.MakeDir("c");
  dir.Write("c/x.h", "");
  dir.MakeDir("my_node_modules");
  MakeVenv(dir, "v");
  EXPECT_TRUE(StillAnEnvironment(dir.Sub("go"), "go"));
  EXPECT_TRUE(StillAnEnvironment(dir.Sub("c"), "c_cpp"));
  EXPECT_TRUE(StillAnEnvironment(dir.Sub("my_node_modules"), ""));
  EXPECT_TRUE(StillAnEnvironment(dir.Sub("v"), "python"));
  EXPECT_FALSE(StillAnEnvironment(dir.Sub("go"), "python"));
  EXPECT_FALSE(StillAnEnvironment(dir.Sub("missing"), "go"));
  EXPECT_FALSE(StillAnEnvironment(dir.Sub("go"), "rust"));
}

}  // namespace
}  // namespace quillon::venv
