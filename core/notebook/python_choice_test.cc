/*
 * Checks interpreter choice and kernel environments against folders built in a scratch directory.
 * Choose fixes the workspace at "ws" and the PATH at the single "path" folder, so only files a
 * test made can be found. MakeVenv and Executable build environments with or without their marker
 * and interpreter.
 */
#include "core/notebook/python_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/testing/scratch_dir.h"

namespace quillon::notebook {
namespace {

class PythonChoiceTest : public ::testing::Test {
 protected:
  // An environment folder with pyvenv.cfg and, when asked, bin/<python>.
  void MakeVenv(const std::string& rel, bool cfg = true, const char* python = "python3") {
    // The bin folder is made even without an interpreter, so a cut-short environment still has an
    // empty bin.
    dir_.MakeDir(rel + "/bin");
    if (cfg) dir_.Write(rel + "/pyvenv.cfg", "home = /usr\n");
    if (python) Executable(rel + "/bin/" + python);
  }
  void Executable(const std::string& rel) {
    dir_.MakeDir(rel.substr(0, rel.rfind('/')));
    dir_.Write(rel, "#!/bin/sh\n");
    // Mode 0755 lets WhichOnPath's execute check pass.
    chmod(dir_.Sub(rel).c_str(), 0755);
  }
  PythonChoice Choose(std::string venv, std::string cwd, std::string project = "") {
    return ResolvePythonBin(
        {std::move(venv), std::move(cwd), dir_.Sub("ws"), std::move(project), dir_.Sub("path")});
  }
  test::ScratchDir dir_;
};

TEST_F(PythonChoiceTest, FirstEnvironmentFolderWithConfigInOrder) {
  // Without pyvenv.cfg ".venv" is passed over, and "venv" then wins over "env" by name order.
  MakeVenv("ws/proj/.venv", /*cfg=*/false);
  MakeVenv("ws/proj/venv");
  MakeVenv("ws/proj/env");
  const PythonChoice c = Choose("", dir_.Sub("ws/proj"));
  EXPECT_EQ(c.python, dir_.Sub("ws/proj/venv/bin/python3"));
  EXPECT_EQ(c.venv_path, dir_.Sub("ws/proj/venv"));
  // The marker without the interpreter (a creation cut short) is no
  // environment either: the search goes on to the next folder.
  MakeVenv("ws/cut/.venv", /*cfg=*/true, /*python=*/nullptr);
  MakeVenv("ws/cut/venv");
  EXPECT_EQ(Choose("", dir_.Sub("ws/cut")).venv_path, dir_.Sub("ws/cut/venv"));
}

TEST_F(PythonChoiceTest, OpenProjectWinsOverTheRequestFolder) {
  MakeVenv("ws/proj/.venv");
  MakeVenv("ws/other/.venv");
  EXPECT_EQ(Choose("", dir_.Sub("ws/other"), "proj").venv_path, dir_.Sub("ws/proj/.venv"));
  // A project folder that does not exist leaves the search in `cwd`.
  EXPECT_EQ(Choose("", dir_.Sub("ws/other"), "missing").venv_path, dir_.Sub("ws/other/.venv"));
}

TEST_F(PythonChoiceTest, ConfiguredEnvironmentWithoutPython3FallsToPath) {
  MakeVenv("ws/proj/.venv");
  // This folder has bin/python but no python3, so the configured environment is rejected without
  // any search, and ws/proj/.venv is never considered.
  MakeVenv("node_modules", false, "python");
  Executable("path/python");
  const PythonChoice c = Choose(dir_.Sub("node_modules"), dir_.Sub("ws/proj"));
  EXPECT_EQ(c.python, dir_.Sub("path/python"));
  EXPECT_EQ(c.venv_path, "");
}

TEST_F(PythonChoiceTest, ConfiguredEnvironmentThatIsGoneMeansSearch) {
  MakeVenv("ws/.venv");
  // A configured path that is gone and an empty `cwd` send the search to the workspace.
  EXPECT_EQ(Choose(dir_.Sub("gone"), "").venv_path, dir_.Sub("ws/.venv"));
}

TEST_F(PythonChoiceTest, PathOrderAndLastResort) {
  EXPECT_EQ(Choose("", "").python, "python3");
  Executable("path/python");
  EXPECT_EQ(Choose("", "").python, dir_.Sub("path/python"));
  Executable("path/python3");
  // Once both exist python3 wins, because names are tried in that order whatever was made first.
  EXPECT_EQ(Choose("", "").python, dir_.Sub("path/python3"));
  // A folder that does not exist is skipped and the next one is tried.
  EXPECT_EQ(WhichOnPath("python3", "/nonexistent:" + dir_.Sub("path")), dir_.Sub("path/python3"));
}

TEST_F(PythonChoiceTest, KernelEnvironment) {
  MakeVenv("v");
  const std::vector<std::string> base = {"PATH=/usr/bin", "PYTHONSTARTUP=/x.py", "HOME=/h"};
  std::vector<std::string> env = KernelEnvironment(base, dir_.Sub("v"));
  // Exactly one match is required, so a duplicated entry would fail too.
  auto has = [&](const std::string& e) { return std::count(env.begin(), env.end(), e) == 1; };
  EXPECT_TRUE(has("PATH=" + dir_.Sub("v/bin") + ":/usr/bin"));
  EXPECT_TRUE(has("VIRTUAL_ENV=" + dir_.Sub("v")));
  EXPECT_TRUE(has("PYTHONSTARTUP="));
  EXPECT_TRUE(has("PYTHONDONTWRITEBYTECODE=1"));
  EXPECT_TRUE(has("HOME=/h"));
  // Without PATH in the base the venv's bin folder stands alone.
  env = KernelEnvironment({"HOME=/h"}, dir_.Sub("v"));
  EXPECT_TRUE(has("PATH=" + dir_.Sub("v/bin")));
  env = KernelEnvironment(base, "");
  EXPECT_TRUE(has("PATH=/usr/bin"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("VIRTUAL_ENV=", 0) == 0; }),
            0);
}

}  // namespace
}  // namespace quillon::notebook
