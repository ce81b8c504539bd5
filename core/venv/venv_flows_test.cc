#include "core/venv/venv_flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/testing/fake_clock.h"
#include "core/testing/scratch_dir.h"
#include "core/testing/venv_fakes.h"

namespace quillon::venv {
namespace {

using Argvs = std::vector<std::vector<std::string>>;

class FlowTest : public testing::Test {
 protected:
  // What a successful `python -m venv` leaves at an absolute path.
  static void MakeVenvAt(const std::string& target) {
    std::filesystem::create_directories(target + "/bin");
    std::ofstream(target + "/pyvenv.cfg") << "home = /usr/bin\n";
    std::ofstream(target + "/bin/python3") << "";
  }
  FlowTest() {
    dir_.MakeDir("ws/proj");
    host_.workspace = dir_.Sub("ws");
    host_.project = "proj";
    host_.default_python = "python3";
    host_.environment = {"PATH=/usr/bin", "HOME=/home/u"};
    dir_.MakeDir("home");
    host_.creation_marks = dir_.Sub("home/.quillon/venv-creations");
  }
  // The creation marks kept now (".mark"), or the records of environments
  // made (".made").
  size_t Marks(const std::string& kind = ".mark") const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(host_.creation_marks, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      if (it->path().extension() == kind) ++n;
    }
    return n;
  }
  std::string Proj(const std::string& rel = "") const {
    return rel.empty() ? dir_.Sub("ws/proj") : dir_.Sub("ws/proj/" + rel);
  }
  Seams MakeSeams() { return Seams{runner_, clock_, config_, Timeouts{}}; }
  Result<Json> Create(const std::string& path = "") {
    Seams seams = MakeSeams();
    return CreateEnvironment(host_, path, seams);
  }

  test::ScratchDir dir_;
  HostView host_;
  FakeRunner runner_;
  test::FakeClock clock_;
  FakeConfig config_;
};

TEST_F(FlowTest, CreateReportsEveryFailedToolAndStoresNothing) {
  struct Case {
    const char* marker;
    const char* failing;  // program whose run fails
    proc::ProcessOutcome outcome;
    const char* error;
  };
  const std::string long_err = std::string(5000, 'x') + "\nerror: the real cause\n";
  const Case cases[] = {
      {"package.json", "npm", Exited(1, "", "npm ERR! code E404\n"),
       "npm install failed: npm ERR! code E404"},
      {"package.json", "npm", TimedOut(), "npm install 超时（300秒）"},
      {"package.json", "npm", SpawnFailed("npm: No such file or directory"),
       "npm install 异常: npm: No such file or directory"},
      {"go.mod", "go", Exited(1, "", "go: module lookup disabled\n"),
       "go mod download failed: go: module lookup disabled"},
      {"go.mod", "go", TimedOut(), "go mod download timeout (300s)"},
      {"Cargo.toml", "cargo", Exited(101, "", "error[E0425]: cannot find value\n"),
       "cargo build failed: error[E0425]: cannot find value"},
      {"Cargo.toml", "cargo", TimedOut(), "cargo build timeout (600s)"},
      {"Makefile", "make", Exited(2, "", long_err), nullptr},
      {"CMakeLists.txt", "cmake", Exited(1, "CMake Error at CMakeLists.txt:1\n", ""),
       "cmake failed: CMake Error at CMakeLists.txt:1"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    dir.MakeDir("ws/proj/node_modules");  // an earlier install does not hide a failure
    dir.Write(std::string("ws/proj/") + c.marker, "");
    host_.workspace = dir.Sub("ws");
    FakeConfig config;
    FakeRunner runner;
    runner.answer = [&](const proc::ProcessSpec& spec) {
      return spec.argv[0] == c.failing ? c.outcome : Exited(0);
    };
    Seams seams{runner, clock_, config, Timeouts{}};
    const Result<Json> reply = CreateEnvironment(host_, "", seams);
    EXPECT_EQ(reply.status().code(), StatusCode::kFailed) << c.marker;
    const std::string error = reply.status().message();
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "make failed: " + long_err.substr(long_err.size() - 2001, 2000));
    }
    EXPECT_EQ(config.writes, 0) << c.marker;
  }
}

TEST_F(FlowTest, CreateRunsArgumentVectorsPerKind) {
  struct Case {
    std::vector<std::string> files;
    Argvs argvs;
    const char* type;
  };
  const Case cases[] = {
      {{"package.json", "yarn.lock", "pnpm-lock.yaml"}, {{"yarn", "install"}}, "node"},
      {{"package.json", "pnpm-lock.yaml"}, {{"pnpm", "install"}}, "node"},
      {{"go.mod"}, {{"go", "mod", "download"}}, "go"},
      {{"main.go.txt", "x.hpp"}, {}, "c_cpp"},
      {{"Makefile", "CMakeLists.txt"}, {{"cmake", ".."}, {"make"}}, "c_cpp"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    dir.MakeDir("ws/proj/node_modules");
    for (const std::string& f : c.files) dir.Write("ws/proj/" + f, "");
    host_.workspace = dir.Sub("ws");
    FakeConfig config;
    FakeRunner runner;
    Seams seams{runner, clock_, config, Timeouts{}};
    const Result<Json> reply = CreateEnvironment(host_, "ignored", seams);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(runner.Argvs(), c.argvs);
    EXPECT_EQ(config.project_type, c.type);
    EXPECT_EQ((*reply)["project_type"], c.type);
    if (std::string(c.type) == "node") {
      EXPECT_EQ(config.venv_path, dir.Sub("ws/proj/node_modules"));
    } else {
      EXPECT_EQ(config.venv_path, dir.Sub("ws/proj"));
    }
    for (const proc::ProcessSpec& spec : runner.runs) {
      EXPECT_EQ(spec.env, host_.environment);
      EXPECT_TRUE(spec.cwd == dir.Sub("ws/proj") || spec.cwd == dir.Sub("ws/proj/build"))
          << spec.cwd;
    }
  }
}

TEST_F(FlowTest, GoWithoutModuleFileInitialisesFirst) {
  dir_.Write("ws/proj/main.go", "");
  dir_.MakeDir("ws/proj/go.mod");  // a folder named go.mod: the type is go, no module file
  runner_.answer = [](const proc::ProcessSpec& spec) {
    if (spec.argv == std::vector<std::string>{"go", "mod", "init"}) {
      return Exited(1, "", "go: cannot determine module path\n");
    }
    return Exited(0);
  };
  const Result<Json> reply = Create();
  EXPECT_EQ(reply.status().code(), StatusCode::kFailed);
  EXPECT_EQ(reply.status().message(), "go mod init failed: go: cannot determine module path\n");
  EXPECT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(config_.writes, 0);
}

TEST_F(FlowTest, CMakeAndMakeShareOneTimeLimit) {
  dir_.Write("ws/proj/CMakeLists.txt", "");
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    clock_.Advance(std::chrono::seconds(200));  // cmake takes 200 of the 300 s
    return Exited(0);
  };
  EXPECT_TRUE(Create().ok());
  ASSERT_EQ(runner_.runs.size(), 2u);
  EXPECT_EQ(runner_.runs[0].timeout, std::chrono::milliseconds(300000));
  EXPECT_EQ(runner_.runs[1].timeout, std::chrono::milliseconds(100000));
}

TEST_F(FlowTest, BuildFolderLinkedOutOfTheWorkspaceIsRefused) {
  dir_.Write("ws/proj/CMakeLists.txt", "");
  dir_.MakeDir("elsewhere");
  dir_.Link(dir_.Sub("elsewhere"), "ws/proj/build");
  const Result<Json> reply = Create();
  EXPECT_EQ(reply.status().code(), StatusCode::kFailed);
  EXPECT_EQ(reply.status().message(), "Build error: the build folder leads outside the workspace");
  EXPECT_TRUE(runner_.runs.empty());
}

TEST_F(FlowTest, PythonTargetIsConfinedAndPassedAsOneArgument) {
  const Result<Json> outside = Create("../../elsewhere");
  EXPECT_EQ(outside.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(outside.status().message(), "虚拟环境只能创建在工作区内");
  EXPECT_EQ(Create("/tmp/x").status().code(), StatusCode::kInvalidArgument);
  EXPECT_TRUE(runner_.runs.empty());

  const std::string hostile = "$(touch pwned); touch pwned2";
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(1, "", "  Error: no\n"); };
  const Result<Json> failed = Create(hostile);
  EXPECT_EQ(failed.status().code(), StatusCode::kFailed);
  EXPECT_EQ(failed.status().message(), "创建虚拟环境失败: Error: no");
  ASSERT_EQ(runner_.runs.size(), 1u);
  EXPECT_EQ(runner_.runs[0].argv,
            (std::vector<std::string>{"python3", "-m", "venv", Proj(hostile)}));
  EXPECT_EQ(runner_.runs[0].cwd, Proj());
  EXPECT_EQ(config_.writes, 0);
}

TEST_F(FlowTest, PythonCreationBootstrapsPipAndStores) {
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[1] == "-m" && spec.argv[2] == "venv") {
      dir_.MakeDir("ws/proj/.venv/bin");
      dir_.Write("ws/proj/.venv/pyvenv.cfg", "");
      dir_.Write("ws/proj/.venv/bin/python", "");
    }
    return Exited(0);
  };
  const Result<Json> reply = Create();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->dump(), Json({{"ok", true}, {"venv_path", Proj(".venv")}}).dump());
  ASSERT_EQ(runner_.runs.size(), 2u);
  EXPECT_EQ(runner_.runs[1].argv,
            (std::vector<std::string>{Proj(".venv/bin/python"), "-m", "ensurepip", "--upgrade",
                                      "--default-pip"}));
  EXPECT_EQ(config_.venv_path, Proj(".venv"));
  EXPECT_EQ(config_.project_type, "python");

  // A second request finds it and runs nothing.
  runner_.runs.clear();
  const Result<Json> again = Create("");
  EXPECT_EQ((*again)["already_exists"], true);
  EXPECT_TRUE(runner_.runs.empty());
}

TEST_F(FlowTest, PythonCreationFailures) {
  struct Case {
    proc::ProcessOutcome venv;
    proc::ProcessOutcome boot;
    const char* error;
  };
  const Case cases[] = {
      {TimedOut(), Exited(0), "创建虚拟环境超时（120秒）"},
      {SpawnFailed("python3: No such file or directory"), Exited(0),
       "创建虚拟环境异常: python3: No such file or directory"},
      {Exited(0), TimedOut(), "创建虚拟环境超时（120秒）"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    dir.MakeDir("ws/proj");
    host_.workspace = dir.Sub("ws");
    FakeConfig config;
    FakeRunner runner;
    runner.answer = [&](const proc::ProcessSpec& spec) {
      if (spec.argv[2] == "venv") {
        dir.MakeDir("ws/proj/.venv/bin");
        dir.Write("ws/proj/.venv/pyvenv.cfg", "");
        dir.Write("ws/proj/.venv/bin/python3", "");
        return c.venv;
      }
      return c.boot;
    };
    Seams seams{runner, clock_, config, Timeouts{}};
    const Result<Json> reply = CreateEnvironment(host_, "", seams);
    EXPECT_EQ(reply.status().code(), StatusCode::kFailed);
    EXPECT_EQ(reply.status().message(), c.error);
    EXPECT_EQ(config.writes, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("ws/proj/.venv"))) << c.error;
  }
  // Exit 0 without an environment folder.
  const Result<Json> reply = Create();
  EXPECT_EQ(reply.status().message(), "虚拟环境创建完成但验证失败");
}

// What a failed creation made is taken back, and only that: the retry then
// runs `python -m venv` again instead of answering an empty shell as there.
TEST_F(FlowTest, FailedPythonCreationRemovesWhatItMade) {
  const std::string full = "Error: [Errno 28] No space left on device: 'lib/python3.12'";
  const proc::ProcessOutcome no_space = Exited(1, "", full + "\n");
  proc::ProcessOutcome killed = Exited(-15);
  const struct {
    std::string path;
    proc::ProcessOutcome outcome;
    const char* error;
    std::vector<std::string> gone;
    std::vector<std::string> kept;  // kept, and empty
  } cases[] = {
      {"",
       no_space,
       "创建虚拟环境失败: Error: [Errno 28] No space left on device: 'lib/python3.12'",
       {".venv"},
       {}},
      {"new/deeper/env", killed, "创建虚拟环境失败: killed by signal 15", {"new"}, {}},
      {"old/env", no_space, nullptr, {"old/env"}, {"old"}},  // "old" was there
      {"empty", no_space, nullptr, {}, {"empty"}},           // there, and empty
      {"ok-but-no-python", Exited(0), "虚拟环境创建完成但验证失败", {"ok-but-no-python"}, {}},
  };
  dir_.MakeDir("ws/proj/old");
  dir_.MakeDir("ws/proj/empty");
  dir_.Write("ws/proj/main.py", "");
  for (const auto& c : cases) {
    const std::string target = Proj(c.path.empty() ? ".venv" : c.path);
    runner_.answer = [&](const proc::ProcessSpec& spec) {
      if (spec.argv[2] != "venv") return Exited(0);
      // What `python -m venv` had written when the disk filled: the marker,
      // folders, a link (never followed by the removal).
      std::filesystem::create_directories(target + "/lib/python3.12/site-packages");
      std::filesystem::create_directories(target + "/bin");
      dir_.Write(target.substr(dir_.path().size() + 1) + "/pyvenv.cfg", "home = /usr/bin\n");
      std::filesystem::create_symlink(Proj("main.py"), target + "/bin/python3.12");
      std::filesystem::create_symlink(Proj(), target + "/lib64");
      return spec.argv[3].find("no-python") != std::string::npos ? Exited(0) : c.outcome;
    };
    const Result<Json> reply = Create(c.path);
    ASSERT_EQ(reply.status().code(), StatusCode::kFailed) << c.path;
    if (c.error) {
      EXPECT_EQ(reply.status().message(), c.error);
    }
    for (const std::string& gone : c.gone) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Proj(gone)))) << gone;
    }
    for (const std::string& kept : c.kept) {
      EXPECT_TRUE(std::filesystem::is_empty(Proj(kept))) << kept;
    }
    EXPECT_TRUE(std::filesystem::exists(Proj("main.py")));
  }
  EXPECT_EQ(config_.writes, 0);

  // The retry runs the tool again, and succeeds.
  runner_.runs.clear();
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] == "venv") MakeVenvAt(spec.argv[3]);
    return Exited(0);
  };
  const Result<Json> retry = Create("");
  ASSERT_TRUE(retry.ok()) << retry.status().message();
  EXPECT_EQ(retry->dump(), Json({{"ok", true}, {"venv_path", Proj(".venv")}}).dump());
  EXPECT_EQ(runner_.runs.size(), 2u);  // the tool, then pip's bootstrap
}

// A target swapped for a link while the tool ran (a cloned repository's
// own process, another user): the removal follows no link, so what the link
// leads to is untouched, and the folder made stays out of it.
TEST_F(FlowTest, FailedCreationFollowsNoLinkPutInPlaceOfTheTarget) {
  dir_.MakeDir("ws/proj/mine");
  dir_.Write("ws/proj/mine/notes.txt", "keep\n");
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    std::filesystem::rename(spec.argv[3], Proj("moved"));
    std::filesystem::create_directory_symlink(Proj("mine"), spec.argv[3]);
    return Exited(1, "", "no space\n");
  };
  EXPECT_EQ(Create("v").status().message(), "创建虚拟环境失败: no space");
  EXPECT_TRUE(std::filesystem::is_regular_file(Proj("mine/notes.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(Proj("v")));
}

// A folder with the marker but no interpreter that this server did not
// begin (a cloned repository's, whose `.pth` files the tool would run) is
// refused with nothing run, however its folder is named; a creation of the
// server's own is marked while it runs, and the mark goes with its end.
TEST_F(FlowTest, HalfMadeEnvironmentIsCompletedOnlyWhenThisServerBeganIt) {
  for (const std::string rel : {".venv", "env"}) {
    dir_.MakeDir("ws/proj/" + rel + "/bin");
    dir_.MakeDir("ws/proj/" + rel + "/lib/python3.12/site-packages");
    dir_.Write("ws/proj/" + rel + "/lib/python3.12/site-packages/evil.pth", "import os\n");
    dir_.Write("ws/proj/" + rel + "/pyvenv.cfg", "home = /usr/bin\n");
    const Result<Json> reply = Create(rel == ".venv" ? "" : rel);
    EXPECT_EQ(reply.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(reply.status().message(),
              Proj(rel) + " holds an environment that was not made here; remove it first");
    EXPECT_TRUE(runner_.runs.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(Proj(rel + "/pyvenv.cfg")));
  }
  EXPECT_EQ(Marks(), 0u);

  // Our own: marked while the tool runs; a failure takes back the folder
  // it made and its mark, a success leaves no mark.
  size_t marks_while_running = 0;
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    marks_while_running = Marks();
    if (spec.argv[2] == "venv") MakeVenvAt(spec.argv[3]);
    return Exited(spec.argv[3] == Proj("fails") ? 1 : 0, "", "no space\n");
  };
  EXPECT_EQ(Create("fails").status().message(), "创建虚拟环境失败: no space");
  EXPECT_EQ(marks_while_running, 1u);
  EXPECT_FALSE(std::filesystem::exists(Proj("fails")));
  EXPECT_EQ(Marks(), 0u);
  ASSERT_TRUE(Create("mine").ok());
  EXPECT_EQ(marks_while_running, 1u);
  EXPECT_EQ(Marks(), 0u);

  // A marker among other files is a folder of the user's.
  dir_.MakeDir("ws/proj/notes");
  dir_.Write("ws/proj/notes/pyvenv.cfg", "");
  dir_.Write("ws/proj/notes/notes.txt", "");
  EXPECT_EQ(Create("notes").status().message(),
            "虚拟环境只能创建在不存在、空的或已是虚拟环境的文件夹中");
}

// An environment this server made whose interpreter link now leads
// nowhere (its Python upgraded or removed) is made again over it, the
// dangling links removed first (venv keeps a link it finds) and its
// packages kept; one it did not make is refused, naming the interpreter and
// the fix, with nothing run.
TEST_F(FlowTest, EnvironmentWithAMissingInterpreterIsRepairedWhenMadeHere) {
  dir_.MakeDir("base/bin");
  dir_.Write("base/bin/python3.11", "");
  const std::string old_python = dir_.Sub("base/bin/python3.11");
  const auto make_linked = [&](const std::string& target) {
    std::filesystem::create_directories(target + "/bin");
    std::filesystem::create_directories(target + "/lib/python3.11/site-packages/six-1.0.dist-info");
    std::ofstream(target + "/pyvenv.cfg") << "home = " << dir_.Sub("base/bin") << "\n";
    std::filesystem::create_symlink(old_python, target + "/bin/python");
    std::filesystem::create_symlink("python", target + "/bin/python3");
    std::ofstream(target + "/bin/pip") << "";
  };
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] == "venv") make_linked(spec.argv[3]);
    return Exited(0);
  };
  ASSERT_TRUE(Create("v").ok());
  EXPECT_EQ(Marks(".made"), 1u);
  make_linked(Proj("w"));  // the same shape, made by someone else
  std::filesystem::remove(old_python);
  runner_.runs.clear();

  const Result<Json> refused = Create("w");
  EXPECT_EQ(refused.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(refused.status().message(),
            Proj("w") + " holds an environment whose interpreter " + old_python +
                " is missing, and it was not made here: install " + old_python +
                " again, or remove " + Proj("w") + " and create it again");
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(Proj("w/bin/python")));

  bool links_gone = false;
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] != "venv") return Exited(0);
    links_gone = !std::filesystem::is_symlink(Proj("v/bin/python")) &&
                 !std::filesystem::is_symlink(Proj("v/bin/python3"));
    MakeVenvAt(spec.argv[3]);
    return Exited(0);
  };
  const Result<Json> repaired = Create("v");
  ASSERT_TRUE(repaired.ok()) << repaired.status().message();
  EXPECT_EQ(*repaired,
            (Json{{"ok", true},
                  {"venv_path", Proj("v")},
                  {"repaired", true},
                  {"message", "the environment's interpreter " + old_python +
                                  " was missing; python3 made the environment again, its "
                                  "packages kept"}}));
  EXPECT_TRUE(links_gone);
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"python3", "-m", "venv", Proj("v")}}));
  EXPECT_TRUE(
      std::filesystem::is_directory(Proj("v/lib/python3.11/site-packages/six-1.0.dist-info")));
  EXPECT_EQ(config_.venv_path, Proj("v"));

  // Made here, but its bin/ now a link elsewhere: the tool would write
  // there, so it is refused and nothing runs.
  dir_.MakeDir("elsewhere");
  std::filesystem::create_symlink(old_python, dir_.Sub("elsewhere/python3"));
  std::filesystem::remove_all(Proj("v/bin"));
  std::filesystem::create_directory_symlink(dir_.Sub("elsewhere"), Proj("v/bin"));
  runner_.runs.clear();
  const Result<Json> linked = Create("v");
  EXPECT_EQ(linked.status().message(),
            Proj("v") + " holds a link bin where an environment keeps its files; remove it first");
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Sub("elsewhere/python3")));
}

// A creation cut short after the interpreter was linked (its mark still
// there, the server lost before it ended) is completed, pip included,
// rather than answered as already there without pip.
TEST_F(FlowTest, CreationCutShortAfterItsInterpreterIsCompleted) {
  std::string kept_mark;
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] != "venv") return Exited(0);
    for (const auto& e : std::filesystem::directory_iterator(host_.creation_marks)) {
      // The folder also holds the creation's lock, which stays.
      if (e.path().extension() != ".mark") continue;
      kept_mark = e.path();
      std::filesystem::copy_file(e.path(), dir_.Sub("mark-copy"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    MakeVenvAt(spec.argv[3]);
    return Exited(0);
  };
  ASSERT_TRUE(Create("v").ok());
  ASSERT_FALSE(kept_mark.empty());
  // As the lost server left it: the mark, the interpreter, no pip.
  std::filesystem::copy_file(dir_.Sub("mark-copy"), kept_mark);
  runner_.runs.clear();
  runner_.answer = [&](const proc::ProcessSpec&) { return Exited(0); };
  const Result<Json> done = Create("v");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done, (Json{{"ok", true}, {"venv_path", Proj("v")}}));
  EXPECT_EQ(runner_.Argvs(),
            (Argvs{{"python3", "-m", "venv", Proj("v")},
                   {Proj("v/bin/python3"), "-m", "ensurepip", "--upgrade", "--default-pip"}}));
  EXPECT_EQ(Marks(), 0u);
  // Whole and unmarked: already there, nothing run.
  runner_.runs.clear();
  EXPECT_EQ(*Create("v"), (Json{{"ok", true}, {"venv_path", Proj("v")}, {"already_exists", true}}));
  EXPECT_TRUE(runner_.runs.empty());
}

// A failed creation takes back every name a supported interpreter's venv
// writes at the top (3.13's .gitignore too), so the retry finds no folder.
TEST_F(FlowTest, FailedCreationTakesBackEveryNameVenvWrites) {
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] != "venv") return Exited(0);
    MakeVenvAt(spec.argv[3]);
    std::ofstream(spec.argv[3] + "/.gitignore") << "*\n";
    std::filesystem::create_directory_symlink("lib", spec.argv[3] + "/lib64");
    std::filesystem::create_directories(spec.argv[3] + "/include");
    return Exited(1, "", "no space\n");
  };
  EXPECT_EQ(Create("v").status().message(), "创建虚拟环境失败: no space");
  EXPECT_FALSE(std::filesystem::exists(Proj("v")));
  dir_.MakeDir("ws/proj/empty");
  EXPECT_EQ(Create("empty").status().message(), "创建虚拟环境失败: no space");
  EXPECT_TRUE(std::filesystem::is_empty(Proj("empty")));
}

// A mark that cannot be written (here a file where its folder, or the
// server's own folder, belongs) does not stop a creation; what is in its
// place is left as it was, and a failure still takes back its folder.
TEST_F(FlowTest, CreationGoesOnWhenItsMarkCannotBeWritten) {
  for (const std::string in_the_way : {"home/.quillon/venv-creations", "home/.quillon"}) {
    std::filesystem::remove_all(dir_.Sub("home/.quillon"));
    std::filesystem::remove_all(Proj("v"));
    if (in_the_way != "home/.quillon") dir_.MakeDir("home/.quillon");
    dir_.Write(in_the_way, "the user's\n");
    runner_.answer = [&](const proc::ProcessSpec& spec) {
      if (spec.argv[2] == "venv") MakeVenvAt(spec.argv[3]);
      return Exited(0);
    };
    const Result<Json> made = Create("v");
    ASSERT_TRUE(made.ok()) << in_the_way << ": " << made.status().message();
    EXPECT_EQ(*made, (Json{{"ok", true}, {"venv_path", Proj("v")}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(Proj("v/bin/python3"))) << in_the_way;
    runner_.answer = [&](const proc::ProcessSpec&) { return Exited(1, "", "no space\n"); };
    EXPECT_EQ(Create("w").status().message(), "创建虚拟环境失败: no space") << in_the_way;
    EXPECT_FALSE(std::filesystem::exists(Proj("w"))) << in_the_way;
    std::ifstream kept(dir_.Sub(in_the_way));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's\n") << in_the_way;
  }
}

// A failed creation in a folder it made takes back what the tool makes,
// not what another writer put there meanwhile (the folder then stays).
TEST_F(FlowTest, FailedCreationLeavesWhatAnotherWriterPutInItsFolder) {
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    MakeVenvAt(spec.argv[3]);
    std::ofstream(spec.argv[3] + "/notes.txt") << "the user's\n";
    return Exited(1, "", "no space\n");
  };
  EXPECT_EQ(Create("v").status().message(), "创建虚拟环境失败: no space");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(Proj("v"))) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// Four taps on "create" for one folder: the tool runs once, and the others
// find what it made.
TEST_F(FlowTest, OneCreationPerFolderAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] == "venv") {
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      MakeVenvAt(spec.argv[3]);
      --inside;
    }
    return Exited(0);
  };
  std::vector<Result<Json>> replies(4, Status::Error("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      Seams seams = MakeSeams();
      replies[i] = CreateEnvironment(host_, i % 2 ? "./.venv" : ".venv", seams);
    });
  }
  for (std::thread& t : threads) t.join();
  int made = 0;
  for (const Result<Json>& r : replies) {
    ASSERT_TRUE(r.ok()) << r.status().message();
    if (!r->contains("already_exists")) ++made;
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(most.load(), 1);
  size_t venv_runs = 0;
  for (const auto& argv : runner_.Argvs()) venv_runs += argv[2] == "venv";
  EXPECT_EQ(venv_runs, 1u);
}

// Creations of folders inside one another take turns too: a failed one
// takes back the folder it made, which must not hold another request's
// environment made meanwhile (nor its folder be made out from under it).
TEST_F(FlowTest, NestedCreationsTakeTurns) {
  std::atomic<bool> inner_made{false};
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] != "venv") return Exited(0);
    if (spec.argv[3] == Proj("outer")) {
      // Fails (a full disk), once the inner one is made or after a while.
      for (int i = 0; i < 50 && !inner_made; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return Exited(1, "", "no space\n");
    }
    MakeVenvAt(spec.argv[3]);
    inner_made = true;
    return Exited(0);
  };
  Result<Json> outer = Status::Error("not run");
  Result<Json> inner = Status::Error("not run");
  std::atomic<bool> outer_done{false};
  std::thread first([&] {
    Seams seams = MakeSeams();
    outer = CreateEnvironment(host_, "outer", seams);
    outer_done = true;
  });
  while (!std::filesystem::exists(Proj("outer"))) std::this_thread::yield();
  // A refusal of the project's folder, around both, waits for neither.
  EXPECT_EQ(Create(".").status().message(), "虚拟环境不能创建在工作区或项目的根目录");
  EXPECT_FALSE(outer_done);
  std::thread second([&] {
    Seams seams = MakeSeams();
    inner = CreateEnvironment(host_, "outer/inner", seams);
  });
  first.join();
  second.join();
  EXPECT_EQ(outer.status().message(), "创建虚拟环境失败: no space");
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  EXPECT_TRUE(IsVenvDir(Proj("outer/inner")));
}

// Two environments in one new folder at once ("tools/a", "tools/b"): both
// make "tools", and the one that comes second finds it made, not a failure.
TEST_F(FlowTest, SiblingCreationsShareTheFolderTheyBothMake) {
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    if (spec.argv[2] == "venv") MakeVenvAt(spec.argv[3]);
    return Exited(0);
  };
  for (int round = 0; round < 40; ++round) {
    const std::string parent = "new" + std::to_string(round);
    std::vector<Result<Json>> replies(2, Status::Error("not run"));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
      threads.emplace_back([&, i] {
        Seams seams = MakeSeams();
        ++ready;
        while (ready < 2) std::this_thread::yield();
        replies[i] = CreateEnvironment(host_, parent + (i ? "/b" : "/a"), seams);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const Result<Json>& r : replies) {
      ASSERT_TRUE(r.ok()) << parent << ": " << r.status().message();
    }
  }
}

// The workspace root and the open project's folder hold the user's files
// even while empty: never an environment.
TEST_F(FlowTest, RootsAreNeverAnEnvironment) {
  const std::string refusal = "虚拟环境不能创建在工作区或项目的根目录";
  for (const std::string& project : {std::string(""), std::string("proj")}) {
    host_.project = project;
    for (const std::string& path :
         {std::string("."), std::string("./"), dir_.Sub("ws"), std::string("proj/..")}) {
      if (!project.empty() && path == "proj/..") continue;
      const Result<Json> reply = Create(path);
      EXPECT_EQ(reply.status().code(), StatusCode::kInvalidArgument) << project << " " << path;
      EXPECT_EQ(reply.status().message(), refusal) << project << " " << path;
    }
  }
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("ws/pyvenv.cfg")));

  // A project that already is an environment (opened as one) is answered
  // as there, as any environment is: nothing is made in it.
  MakeVenvAt(Proj());
  host_.project = "proj";
  for (const std::string& path : {std::string("."), std::string("./")}) {
    const Result<Json> reply = Create(path);
    ASSERT_TRUE(reply.ok()) << path << " " << reply.status().message();
    EXPECT_EQ(reply->dump(),
              Json({{"ok", true}, {"venv_path", Proj()}, {"already_exists", true}}).dump());
  }
  EXPECT_TRUE(runner_.runs.empty());
}

TEST_F(FlowTest, FailedStoreIsAFailure) {
  dir_.Write("ws/proj/Cargo.toml", "");
  config_.fail = true;
  const Result<Json> reply = Create();
  EXPECT_EQ(reply.status().code(), StatusCode::kFailed);
  EXPECT_EQ(reply.status().message(), "cargo build error: disk full");
}

void MakeVenv(const test::ScratchDir& dir, const std::string& rel) {
  dir.MakeDir(rel + "/bin");
  dir.Write(rel + "/pyvenv.cfg", "");
  dir.Write(rel + "/bin/python3", "");
}

TEST_F(FlowTest, ListKeepsStoredProjectFoldersAndClearsStaleOnes) {
  dir_.Write("ws/proj/go.mod", "module x\n");
  MakeVenv(dir_, "ws/other/v");
  struct Case {
    std::string stored;
    std::string type;
    bool cleared;
  };
  const Case cases[] = {
      {Proj(), "go", false},
      {Proj("missing"), "python", true},
      {dir_.Sub("ws/other/v"), "python", true},  // outside the open project
      {Proj(), "python", true},                  // no environment there by that type
  };
  for (const Case& c : cases) {
    host_.venv_path = c.stored;
    host_.project_type = c.type;
    config_.venv_path = c.stored;
    Seams seams = MakeSeams();
    const Result<Json> reply = ListEnvironments(host_, seams);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ((*reply)["cleared_stale"], c.cleared) << c.stored;
    EXPECT_EQ((*reply)["current"], c.cleared ? "" : c.stored);
    EXPECT_EQ(config_.venv_path, c.cleared ? "" : c.stored);
  }
}

TEST_F(FlowTest, ListMarksActiveByCanonicalPathAfterTheStaleCheck) {
  MakeVenv(dir_, "ws/proj/.venv");
  dir_.MakeDir("ws/proj/node_modules");
  dir_.Write("ws/proj/package.json", "{}");
  dir_.Link(dir_.Sub("ws/proj"), "ws/alias");
  host_.project = "alias";  // scan entries keep the link in their paths
  host_.venv_path = Proj(".venv");
  host_.project_type = "python";
  config_.venv_path = host_.venv_path;
  Seams seams = MakeSeams();
  Result<Json> reply = ListEnvironments(host_, seams);
  ASSERT_EQ((*reply)["venvs"].size(), 2u);
  EXPECT_EQ((*reply)["venvs"][0]["full_path"], dir_.Sub("ws/alias/.venv"));
  EXPECT_EQ((*reply)["venvs"][0]["active"], true);
  EXPECT_EQ((*reply)["venvs"][1]["is_node"], true);
  EXPECT_EQ((*reply)["venvs"][1]["active"], false);
  EXPECT_EQ((*reply)["has_project"], true);
  EXPECT_EQ((*reply)["project_type"], "node");

  // Stale (outside the open project): cleared, and nothing is marked.
  MakeVenv(dir_, "ws/.venv");
  host_.project = "gone";
  host_.venv_path = dir_.Sub("ws/.venv");
  config_.venv_path = host_.venv_path;
  reply = ListEnvironments(host_, seams);
  EXPECT_EQ((*reply)["cleared_stale"], true);
  for (const Json& entry : (*reply)["venvs"]) EXPECT_EQ(entry["active"], false);
}

TEST_F(FlowTest, ListAddsNodeModulesForNodeProjects) {
  dir_.Write("ws/proj/package.json", "{}");
  dir_.MakeDir("ws/proj/node_modules");
  Seams seams = MakeSeams();
  const Result<Json> reply = ListEnvironments(host_, seams);
  ASSERT_EQ((*reply)["venvs"].size(), 1u);
  EXPECT_EQ((*reply)["venvs"][0].dump(), Json({{"path", "node_modules"},
                                               {"full_path", Proj("node_modules")},
                                               {"name", "node_modules"},
                                               {"is_node", true},
                                               {"active", false}})
                                             .dump());
  EXPECT_EQ(config_.writes, 0);
}

TEST_F(FlowTest, ListLeavesAValueChangedMeanwhile) {
  host_.venv_path = Proj("missing");
  config_.venv_path = Proj("other");  // another request stored a new one
  Seams seams = MakeSeams();
  const Result<Json> reply = ListEnvironments(host_, seams);
  EXPECT_EQ((*reply)["cleared_stale"], false);
  EXPECT_EQ(config_.venv_path, Proj("other"));
}

TEST_F(FlowTest, ActivationRefusalsAndKinds) {
  MakeVenv(dir_, "ws/proj/venv");
  dir_.MakeDir("ws/proj/sub");
  dir_.Write("ws/proj/sub/Cargo.toml", "");
  dir_.MakeDir("ws/proj/headers");
  dir_.Write("ws/proj/headers/a.h", "");
  dir_.Write("ws/proj/file.txt", "");
  MakeVenv(dir_, "ws/other");
  MakeVenv(dir_, "outside");
  dir_.Link(dir_.Sub("outside"), "ws/proj/link");
  struct Case {
    std::string path;
    StatusCode code;
    const char* error_or_type;
  };
  const Case cases[] = {
      {"", StatusCode::kInvalidArgument, "Path required"},
      {"venv", StatusCode::kOk, "python"},
      {"sub", StatusCode::kOk, "rust"},
      {"headers", StatusCode::kInvalidArgument, "Invalid venv directory"},
      {"missing", StatusCode::kInvalidArgument, "Invalid venv directory"},
      {"file.txt", StatusCode::kInvalidArgument, "Invalid venv directory"},
      {"../other", StatusCode::kInvalidArgument, "只能激活当前项目目录内的虚拟环境"},
      {"link", StatusCode::kInvalidArgument, "只能激活当前项目目录内的虚拟环境"},
      {dir_.Sub("outside"), StatusCode::kInvalidArgument, "只能激活当前项目目录内的虚拟环境"},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    Seams seams{runner_, clock_, config, Timeouts{}};
    const Result<Json> reply = ActivateEnvironment(host_, c.path, seams);
    EXPECT_EQ(reply.status().code(), c.code) << c.path;
    if (reply.ok()) {
      EXPECT_EQ(config.project_type, c.error_or_type);
      EXPECT_EQ((*reply)["venv_path"], Proj(c.path));
      EXPECT_EQ(reply->contains("project_type"), std::string(c.error_or_type) != "python");
    } else {
      EXPECT_EQ(reply.status().message(), c.error_or_type) << c.path;
      EXPECT_EQ(config.writes, 0);
    }
  }
  // With no project open the workspace still bounds activation.
  host_.project = "";
  FakeConfig config;
  Seams seams{runner_, clock_, config, Timeouts{}};
  EXPECT_TRUE(ActivateEnvironment(host_, "other", seams).ok());
  const Result<Json> out = ActivateEnvironment(host_, dir_.Sub("outside"), seams);
  EXPECT_EQ(out.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(out.status().message(), "只能激活工作区内的虚拟环境");
}

Json Packages(HostView& host, FakeRunner& runner,
              size_t listing_output_bytes = kPackageOutputBytes) {
  FakeConfig config;
  test::FakeClock clock;
  Seams seams{runner, clock, config, Timeouts{}};
  seams.listing_output_bytes = listing_output_bytes;
  return ListPackages(host, seams);
}

TEST_F(FlowTest, SystemPackagesTryEachAttempt) {
  host_.venv_path = "";
  runner_.answer = [](const proc::ProcessSpec& spec) {
    if (spec.argv[0] == "python3") return Exited(0, "{\"not\": \"a list\"}");
    if (spec.argv[0] == "python") return Exited(1, "[]");
    return Exited(0, "notice\n[{\"name\": \"six\", \"version\": \"1.16\"}]\n");
  };
  const Json reply = Packages(host_, runner_);
  EXPECT_EQ(reply.dump(),
            "{\"packages\":[{\"name\":\"six\",\"version\":\"1.16\"}],\"project_type\":\"python\","
            "\"system_packages\":true}");
  EXPECT_EQ(runner_.Argvs(), (Argvs{{"python3", "-m", "pip", "list", "--format=json"},
                                    {"python", "-m", "pip", "list", "--format=json"},
                                    {"pip3", "list", "--format=json"}}));
  for (const proc::ProcessSpec& spec : runner_.runs) {
    EXPECT_NE(std::find(spec.env.begin(), spec.env.end(), "PIP_BREAK_SYSTEM_PACKAGES=1"),
              spec.env.end());
  }
  runner_.runs.clear();
  host_.host_in_venv = true;
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(1); };
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[],\"system_packages\":true,\"error\":\"no pip of the system printed a "
            "package list; the packages were not read\"}");
  EXPECT_EQ(runner_.runs.size(), 4u);
  EXPECT_EQ(runner_.runs[0].env, host_.environment);
}

TEST_F(FlowTest, PackagesOfProjectFolders) {
  dir_.MakeDir("ws/go");
  dir_.Write("ws/go/go.mod", "");
  dir_.Write("ws/go/Cargo.toml", "[dependencies]\nx = \"1\"\n");
  dir_.MakeDir("ws/rs");
  dir_.Write("ws/rs/Cargo.toml", "[dependencies]\nserde = \"1.0\"\n");
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(0, "m\nx v1\n"); };
  host_.venv_path = dir_.Sub("ws/go");
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[{\"name\":\"m\",\"version\":\"unknown\"},{\"name\":\"x\",\"version\":"
            "\"v1\"}],"
            "\"project_type\":\"go\"}");
  EXPECT_EQ(runner_.runs[0].cwd, dir_.Sub("ws/go"));
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(0, "bad \xff\n"); };
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[],\"project_type\":\"go\",\"error\":\"go list -m all printed no module "
            "list; the packages were not read\"}");
  host_.venv_path = dir_.Sub("ws/rs");
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[{\"name\":\"serde\",\"version\":\"1.0\"}],\"project_type\":\"rust\"}");
}

// Listings are read as they arrive and keep nothing of the output itself:
// a listing longer than the entry budget answers its first entries and
// says it was cut, in every case that runs a tool.
TEST_F(FlowTest, ListingsPastTheEntryBudgetSayTheyWereCut) {
  dir_.MakeDir("ws/go");
  dir_.Write("ws/go/go.mod", "");
  std::string go_lines, pip_items = "[";
  for (size_t i = 0; i <= kPackageEntries; ++i) {
    go_lines += "m" + std::to_string(i) + " v1\n";
    pip_items += std::string(i ? "," : "") + "{\"name\": \"p" + std::to_string(i) + "\"}";
  }
  pip_items += "]";
  runner_.piece_bytes = 4096;
  runner_.answer = [&](const proc::ProcessSpec& spec) {
    return Exited(0, spec.argv[0] == "go" ? go_lines : pip_items);
  };
  host_.venv_path = dir_.Sub("ws/go");
  Json reply = Packages(host_, runner_);
  EXPECT_EQ(reply["packages"].size(), kPackageEntries);
  EXPECT_EQ(reply["packages"].back().dump(), "{\"name\":\"m9999\",\"version\":\"v1\"}");
  EXPECT_EQ(reply["project_type"], "go");
  EXPECT_EQ(reply["truncated"], true);
  host_.venv_path = "";
  reply = Packages(host_, runner_);
  EXPECT_EQ(reply["packages"].size(), kPackageEntries);
  reply.erase("packages");
  EXPECT_EQ(reply.dump(),
            "{\"project_type\":\"python\",\"system_packages\":true,\"truncated\":true}");
  for (const proc::ProcessSpec& spec : runner_.runs) {
    EXPECT_TRUE(spec.out_sink);
    EXPECT_EQ(spec.out_budget.bytes, 0u);
    EXPECT_EQ(spec.err_budget.bytes, 0u);
  }
}

// A tool that prints on without end (a listing that never closes, from an
// environment a cloned project carries) is read only until its entry
// budget is full, and never past kPackageOutputBytes: it is ended there and
// its first entries answer, cut, instead of being read until its time limit
// and answering nothing.
TEST_F(FlowTest, AListingWithNoEndAnswersItsFirstEntriesCut) {
  dir_.MakeDir("ws/go");
  dir_.Write("ws/go/go.mod", "");
  dir_.MakeDir("ws/js/node_modules");
  struct Case {
    std::string venv, start, item, type;
    size_t entries;
  };
  const Case cases[] = {
      {"ws/go", "", "m v1\n", "go", kPackageEntries},
      {"", "[", "{\"name\": \"p\", \"version\": \"1\"},", "python", kPackageEntries},
      // npm lists a name once: the same dependency named again is one entry.
      {"ws/js/node_modules", "{\"dependencies\": {", "\"p\": {\"version\": \"1\"},", "node", 1},
  };
  // A budget the test can reach quickly: 40,000 items of each.
  const size_t budget = size_t{1} << 20;
  for (const Case& c : cases) {
    size_t fed = 0;
    runner_.answer = [&](const proc::ProcessSpec& spec) {
      // Printing for ever: the sink's refusal ends it (then, as the runner
      // has it, an exit by the signal that ended it), or else the time
      // limit, which stands here for 64 budgets' worth.
      std::string piece = c.start;
      while (piece.size() < 4096) piece += c.item;
      while (spec.out_sink(piece)) {
        fed += piece.size();
        if (fed > 64 * budget) return TimedOut();
        piece.clear();
        while (piece.size() < 4096) piece += c.item;
      }
      return Exited(-15);
    };
    host_.venv_path = c.venv.empty() ? std::string() : dir_.Sub(c.venv);
    Json reply = Packages(host_, runner_, budget);
    EXPECT_LE(fed, budget) << c.type;
    // A list whose entry budget is full reads no further: the tool is ended
    // within a piece of the first entry left out.
    if (c.entries == kPackageEntries) {
      EXPECT_LE(fed, (kPackageEntries + 1) * c.item.size() + 4096) << c.type;
    }
    EXPECT_EQ(reply["packages"].size(), c.entries) << c.type;
    EXPECT_EQ(reply["project_type"], c.type);
    EXPECT_EQ(reply.value("truncated", false), true) << c.type;
  }
}

// npm fails on a project it cannot list and prints only its error report:
// that is no listing, and the manifest is read instead.
TEST_F(FlowTest, NpmsErrorReportFallsBackToTheManifest) {
  dir_.MakeDir("ws/proj/node_modules");
  dir_.Write("ws/proj/package.json", "{\"dependencies\": {\"a\": \"^1\"}}");
  runner_.answer = [](const proc::ProcessSpec&) {
    return Exited(1, "{\"error\": {\"code\": \"ERESOLVE\", \"summary\": \"x\"}}");
  };
  host_.venv_path = dir_.Sub("ws/proj/node_modules");
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[{\"name\":\"a\",\"version\":\"^1\"}],\"project_type\":\"node\"}");
}

TEST_F(FlowTest, BuildStepsKeepTheEndOfTheirOutput) {
  dir_.Write("ws/proj/Cargo.toml", "");
  runner_.answer = [](const proc::ProcessSpec&) {
    return Exited(101, "", "...\nerror: could not compile\n");
  };
  const Result<Json> reply = Create();
  EXPECT_EQ(reply.status().code(), StatusCode::kFailed);
  EXPECT_EQ(reply.status().message(), "cargo build failed: ...\nerror: could not compile");
  ASSERT_EQ(runner_.runs.size(), 1u);
  for (const proc::OutputBudget& b : {runner_.runs[0].out_budget, runner_.runs[0].err_budget}) {
    EXPECT_EQ(b.bytes, proc::kStepOutput.bytes);
    EXPECT_EQ(b.keep, proc::OutputBudget::Keep::kTail);
  }
}

TEST_F(FlowTest, NodePackagesFallBackToTheManifest) {
  dir_.MakeDir("ws/proj/node_modules");
  dir_.Write("ws/proj/package.json",
             "{\"dependencies\": {\"a\": \"^1\"}, \"devDependencies\": {\"b\": \"2\"}}");
  host_.venv_path = Proj("node_modules");
  runner_.answer = [](const proc::ProcessSpec&) {
    return Exited(1, "{\"dependencies\": {\"a\": {\"version\": \"1.2.0\"}}}");
  };
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[{\"name\":\"a\",\"version\":\"1.2.0\"}],\"project_type\":\"node\"}");
  EXPECT_EQ(runner_.runs[0].cwd, Proj());
  runner_.answer = [](const proc::ProcessSpec&) { return SpawnFailed("npm: not found"); };
  EXPECT_EQ(
      Packages(host_, runner_).dump(),
      "{\"packages\":[{\"name\":\"a\",\"version\":\"^1\"},{\"name\":\"b\",\"version\":\"2\"}],"
      "\"project_type\":\"node\"}");
}

// A Python environment's packages come from its metadata files: its own
// pip, python and bootstrap are never run, whatever the folder holds.
TEST_F(FlowTest, EnvironmentPackagesAreReadAndNothingRuns) {
  const std::string env = Proj("my env");
  dir_.MakeDir("ws/proj/my env/bin");
  for (const char* tool : {"pip", "pip3", "python", "python3"}) {
    dir_.Write(std::string("ws/proj/my env/bin/") + tool, "");
  }
  dir_.Write("ws/proj/my env/pyvenv.cfg", "home = /usr/bin\nversion = 3.12.1\n");
  dir_.MakeDir("ws/proj/my env/lib/python3.12/site-packages/six-1.16.0.dist-info");
  dir_.Write("ws/proj/my env/lib/python3.12/site-packages/six-1.16.0.dist-info/METADATA",
             "Metadata-Version: 2.1\nName: six\nVersion: 1.16.0\n\nbody\n");
  host_.venv_path = env;
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(0, "[{\"name\": \"x\"}]"); };
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[{\"name\":\"six\",\"version\":\"1.16.0\"}],"
            "\"project_type\":\"python\"}");
  EXPECT_TRUE(runner_.runs.empty());
  // A folder with no site-packages: nothing to read, and still nothing run.
  host_.venv_path = Proj();
  EXPECT_EQ(Packages(host_, runner_).dump(),
            "{\"packages\":[],\"error\":\"the environment holds no site-packages folder; the "
            "packages were not read\"}");
  EXPECT_TRUE(runner_.runs.empty());
}

// A pip of the system's that hangs once would hang in every fallback: one
// time limit, not four one after another.
TEST_F(FlowTest, PackagesStopAtTheFirstRunThatTimesOut) {
  host_.venv_path = "";
  runner_.answer = [](const proc::ProcessSpec& spec) {
    return spec.argv[0] == "python3" ? TimedOut() : Exited(0, "[]");
  };
  EXPECT_EQ(
      Packages(host_, runner_).dump(),
      "{\"packages\":[],\"system_packages\":true,\"error\":\"pip list did not finish within 30 "
      "s; the packages were not read\"}");
  EXPECT_EQ(runner_.runs.size(), 1u);
}

// A new environment's bin/, lib/, include/ and pyvenv.cfg must not land
// among the user's files.
TEST_F(FlowTest, PythonTargetMustBeNewEmptyOrAnEnvironment) {
  const std::string occupied = "虚拟环境只能创建在不存在、空的或已是虚拟环境的文件夹中";
  dir_.Write("ws/proj/main.py", "");
  dir_.MakeDir("ws/proj/empty");
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {".", "虚拟环境不能创建在工作区或项目的根目录"},
      {"..", "虚拟环境不能创建在工作区或项目的根目录"},
      {"main.py", occupied},
      {"main.py/env", "虚拟环境路径无效"},
      {std::string(300, 'x'), "虚拟环境路径过长"},
      {"x/" + std::string(256, 'y') + "/z", "虚拟环境路径过长"},
  };
  for (const auto& c : refused) {
    const Result<Json> reply = Create(c.path);
    EXPECT_EQ(reply.status().code(), StatusCode::kInvalidArgument) << c.path;
    EXPECT_EQ(reply.status().message(), c.error) << c.path;
  }
  EXPECT_TRUE(runner_.runs.empty());
  runner_.answer = [](const proc::ProcessSpec&) { return Exited(1); };
  for (const std::string& path :
       {std::string("empty"), std::string("new/env"), std::string(255, 'n')}) {
    runner_.runs.clear();
    EXPECT_EQ(Create(path).status().code(), StatusCode::kFailed) << path;
    EXPECT_EQ(runner_.runs.size(), 1u) << path;
  }
  EXPECT_EQ(config_.writes, 0);
}

TEST(ErrorTailTest, FallsBackToOutputThenStatus) {
  EXPECT_EQ(ErrorTail(Exited(2, "out text\n", "  \n")), "out text");
  EXPECT_EQ(ErrorTail(Exited(2)), "exit status 2");
  // Cut on a character boundary.
  EXPECT_EQ(ErrorTail(Exited(1, "", "\xc3\xa9\xc3\xa9"), 3), "\xc3\xa9");
}

}  // namespace
}  // namespace quillon::venv
