#include "core/run/project_detect.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/scratch_dir.h"

namespace quillon::run {
namespace {

using Names = std::vector<std::string>;

struct Case {
  const char* name;
  Names files;    // created as files (folders made for nested paths)
  Names folders;  // created as folders
  const char* type;
  const char* compiler;  // "" for the host's default
  Names entries;         // compared as sets where the listing order decides
  const char* build_system;
  bool has_node;
};

Names Sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ProjectDetectTest, Table) {
  const Case cases[] = {
      {"python marker and package.json",
       {"requirements.txt", "package.json"},
       {},
       "python",
       "",
       {},
       "",
       true},
      {"py file with package.json", {"app.py", "package.json"}, {}, "node", "node", {}, "", false},
      {"only setup.py", {"setup.py"}, {}, "python", "", {"setup.py"}, "", false},
      {"py files", {"a.py", "b.py", "notes.txt"}, {}, "python", "", {"a.py", "b.py"}, "", false},
      {"go",
       {"go.mod", "main.go", "util.go"},
       {},
       "go",
       "go run",
       {"main.go", "util.go"},
       "",
       false},
      {"go before rust", {"go.mod", "Cargo.toml"}, {}, "go", "go run", {}, "", false},
      {"rust", {"Cargo.toml", "src/main.rs"}, {}, "rust", "cargo run", {"src/main.rs"}, "", false},
      {"rust before make", {"Cargo.toml", "Makefile"}, {}, "rust", "cargo run", {}, "", false},
      {"java before c", {"pom.xml", "main.c"}, {}, "java", "java", {}, "", false},
      {"gradle", {"build.gradle"}, {}, "java", "java", {}, "", false},
      {"header only", {"x.h"}, {}, "c_cpp", "gcc", {}, "direct", false},
      {"c++ header", {"x.hpp"}, {}, "c_cpp", "g++", {}, "direct", false},
      {"cmake wins", {"Makefile", "CMakeLists.txt"}, {}, "c_cpp", "gcc", {}, "cmake", false},
      {"make",
       {"Makefile", "main.c", "util.c"},
       {},
       "c_cpp",
       "gcc",
       {"main.c", "util.c"},
       "make",
       false},
      {"makefile folder", {}, {"Makefile"}, "unknown", "", {}, "", false},
      {"folder named requirements.txt", {}, {"requirements.txt"}, "python", "", {}, "", false},
      {"shell", {"run.sh", "README.md"}, {}, "shell", "bash", {"run.sh"}, "", false},
      {"text only", {"README.md"}, {}, "unknown", "", {}, "", false},
      {"empty", {}, {}, "unknown", "", {}, "", false},
      {"case matters", {"MAIN.C", "App.PY"}, {}, "unknown", "", {}, "", false},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir;
    for (const std::string& f : c.files) {
      if (f.find('/') != std::string::npos) dir.MakeDir(f.substr(0, f.rfind('/')));
      dir.Write(f, "x");
    }
    for (const std::string& f : c.folders) dir.MakeDir(f);
    const ProjectKind kind = DetectProjectKind(dir.path());
    EXPECT_EQ(kind.type, c.type) << "case: " << c.name;
    EXPECT_EQ(kind.compiler, c.compiler) << "case: " << c.name;
    EXPECT_EQ(Sorted(kind.entry_files), Sorted(c.entries)) << "case: " << c.name;
    EXPECT_EQ(kind.build_system, c.build_system) << "case: " << c.name;
    EXPECT_EQ(kind.has_node, c.has_node) << "case: " << c.name;
  }
}

TEST(ProjectDetectTest, CandidatesComeFirst) {
  test::ScratchDir dir;
  dir.Write("go.mod", "module x");
  dir.Write("zz.go", "");
  dir.Write("main.go", "");
  const ProjectKind kind = DetectProjectKind(dir.path());
  ASSERT_FALSE(kind.entry_files.empty());
  EXPECT_EQ(kind.entry_files.front(), "main.go");
  EXPECT_EQ(std::count(kind.entry_files.begin(), kind.entry_files.end(), "main.go"), 1);
}

TEST(ProjectDetectTest, NodeReadsPackageJsonAndCandidates) {
  test::ScratchDir dir;
  dir.Write("package.json", "{\"main\": \"server.js\"}");
  dir.Write("server.js", "");
  dir.MakeDir("src");
  dir.Write("src/index.ts", "");
  const ProjectKind kind = DetectProjectKind(dir.path());
  EXPECT_EQ(kind.type, "node");
  EXPECT_EQ(kind.package_json, std::optional<std::string>("{\"main\": \"server.js\"}"));
  EXPECT_EQ(kind.node_candidates, Names({"server.js", "src/index.ts"}));
}

TEST(ProjectDetectTest, MissingFolderIsUnknown) {
  test::ScratchDir dir;
  EXPECT_EQ(DetectProjectKind(dir.Sub("nope")).type, "unknown");
  EXPECT_EQ(DetectProjectKind("").type, "unknown");
  dir.Write("file", "x");
  EXPECT_EQ(DetectProjectKind(dir.Sub("file")).type, "unknown");
}

TEST(ProjectDetectTest, PackageManagerAndCommands) {
  test::ScratchDir dir;
  EXPECT_EQ(ChoosePackageManager(dir.path()), PackageManager::kNpm);
  dir.MakeDir("yarn.lock");
  dir.Write("package-lock.json", "{}");
  EXPECT_EQ(ChoosePackageManager(dir.path()), PackageManager::kNpm);
  dir.Write("pnpm-lock.yaml", "");
  EXPECT_EQ(ChoosePackageManager(dir.path()), PackageManager::kPnpm);
  test::ScratchDir both;
  both.Write("yarn.lock", "");
  both.Write("pnpm-lock.yaml", "");
  EXPECT_EQ(ChoosePackageManager(both.path()), PackageManager::kYarn);

  EXPECT_EQ(InstallCommand(PackageManager::kNpm, false), "npm install");
  EXPECT_EQ(InstallCommand(PackageManager::kNpm, true), "npm install --production");
  EXPECT_EQ(InstallCommand(PackageManager::kYarn, true), "yarn install --production");
  EXPECT_EQ(InstallCommand(PackageManager::kPnpm, true), "pnpm install --prod");

  const struct {
    PackageManager pm;
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {PackageManager::kNpm, "start", "", "npm start"},
      {PackageManager::kNpm, "dev", "--port 3000", "npm run dev --port 3000"},
      {PackageManager::kNpm, "Start", "", "npm run Start"},
      {PackageManager::kPnpm, "test", "", "pnpm test"},
      {PackageManager::kPnpm, "build", "", "pnpm run build"},
      {PackageManager::kYarn, "dev", "", "yarn dev"},
      {PackageManager::kYarn, "stop", "", "yarn stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptCommand(c.pm, c.name, c.name, c.args), c.want) << c.want;
  }
}

}  // namespace
}  // namespace quillon::run
