#include "core/run/run_command.h"

#include <gtest/gtest.h>

#include "core/base/shell_split.h"

namespace quillon::run {
namespace {

TEST(RunCommandTest, TempFileExtension) {
  struct Case {
    const char* compiler;
    const char* ext;
  };
  const Case cases[] = {
      {"python3", ".py"},   {"python", ".py"},  {"node", ".js"},   {"go", ".go"},
      {"go run", ".go"},    {"rustc", ".rs"},   {"g++", ".cpp"},   {"gcc", ".c"},
      {"clang++", ".cpp"},  {"clang", ".c"},    {"java", ".java"}, {"bash", ".sh"},
      {"cargo run", ".py"}, {"make", ".py"},    {"ruby", ".py"},   {"lua", ".py"},
      {"cmd", ".py"},       {"Python3", ".py"}, {"NODE", ".py"},   {"", ".py"},
      {"go  run", ".py"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TempFileExtension(c.compiler), c.ext) << "compiler '" << c.compiler << "'";
  }
}

TEST(RunCommandTest, CommandReadsSource) {
  const struct {
    const char* compiler;
    bool reads;
  } cases[] = {
      {"python3", true}, {"node", true},       {"go run", true}, {"go", true},
      {"rustc", true},   {"g++", true},        {"ruby", true},   {"", true},
      {"make", false},   {"cargo run", false}, {"Make", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandReadsSource(c.compiler), c.reads) << "compiler '" << c.compiler << "'";
  }
}

TEST(RunCommandTest, TempExecutablePath) {
  struct Case {
    const char* compiler;
    const char* cwd;
    bool windows;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"rustc", "/w/p", false, "/w/p/.quillon_tmp_rust"},
      {"rustc", "/w/p/", false, "/w/p/.quillon_tmp_rust"},
      {"g++", "/w", false, "/w/.quillon_tmp_cpp"},
      {"gcc", "/w", true, "/w/.quillon_tmp_cpp.exe"},
      {"clang", "/w", false, "/w/.quillon_tmp_cpp"},
      {"clang++", "/w", false, "/w/.quillon_tmp_cpp"},
      {"rustc", "/w", true, "/w/.quillon_tmp_rust.exe"},
      {"python3", "/w", false, nullptr},
      {"go", "/w", false, nullptr},
      {"cargo run", "/w", false, nullptr},
      {"G++", "/w", false, nullptr},
  };
  for (const Case& c : cases) {
    const auto got = TempExecutablePath(c.compiler, c.cwd, c.windows);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.compiler;
    } else {
      ASSERT_TRUE(got.has_value()) << c.compiler;
      EXPECT_EQ(*got, c.want) << c.compiler << " in " << c.cwd;
    }
  }
}

std::string Line(const char* compiler, const char* args, const char* cwd = "/w") {
  CommandParts parts;
  parts.compiler = compiler;
  parts.quoted_compiler = ShellQuote(compiler);
  parts.quoted_source = ShellQuote("/w/my src.c");
  parts.args = args;
  if (auto exe = TempExecutablePath(compiler, cwd, false))
    parts.quoted_executable = ShellQuote(*exe);
  return CompileAndRunCommand(parts);
}

TEST(RunCommandTest, CommandLines) {
  struct Case {
    const char* compiler;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"python3", "a b", "python3 '/w/my src.c' a b"},
      {"python", "", "python '/w/my src.c' "},
      {"node", "--x", "node '/w/my src.c' --x"},
      {"bash", "$HOME", "bash '/w/my src.c' $HOME"},
      {"go", "1", "go run '/w/my src.c' 1"},
      {"go run", "1", "go run '/w/my src.c' 1"},
      {"cargo run", "", "cargo run "},
      {"make", "all", "make all"},
      {"make", "", "make "},
      {"rustc", "x", "rustc '/w/my src.c' -o /w/.quillon_tmp_rust && /w/.quillon_tmp_rust x"},
      {"g++", "a b",
       "g++ -std=c++17 '/w/my src.c' -o /w/.quillon_tmp_cpp && /w/.quillon_tmp_cpp a b"},
      {"clang++", "",
       "clang++ -std=c++17 '/w/my src.c' -o /w/.quillon_tmp_cpp && /w/.quillon_tmp_cpp "},
      {"gcc", "", "gcc -std=c11 '/w/my src.c' -o /w/.quillon_tmp_cpp && /w/.quillon_tmp_cpp "},
      {"clang", "", "clang -std=c11 '/w/my src.c' -o /w/.quillon_tmp_cpp && /w/.quillon_tmp_cpp "},
      {"java", "", "java '/w/my src.c' "},
      {"ruby", "-w", "ruby '/w/my src.c' -w"},
      {"cmd", "", "cmd '/w/my src.c' "},
      // An id is one program name, never a piece of shell.
      {"rm -rf x;", "", "'rm -rf x;' '/w/my src.c' "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(c.compiler, c.args), c.want) << "compiler '" << c.compiler << "'";
  }
}

TEST(RunCommandTest, ExecutableInQuotedFolder) {
  EXPECT_EQ(Line("g++", "", "/w/a b"),
            "g++ -std=c++17 '/w/my src.c' -o '/w/a b/.quillon_tmp_cpp' && "
            "'/w/a b/.quillon_tmp_cpp' ");
}

}  // namespace
}  // namespace quillon::run
