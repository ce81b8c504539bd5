#include "core/pack/wheel_rules.h"

#include <gtest/gtest.h>

namespace quillon::pack {
namespace {

TEST(WheelRules, FindVersion) {
  struct Case {
    const char* toml;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"[project]\nversion = \"1.2.3\"\n", "1.2.3"},
      {"version='0.9'", "0.9"},
      {"version = \"mixed'", "mixed"},
      {"  version = \"1.0\"\n", std::nullopt},  // indented
      {"version = \"\"\n", std::nullopt},       // empty
      {"[tool.x]\nversion=\"first\"\n[project]\nversion = \"second\"\n", "first"},
      {"version\n=\n'spans'", "spans"},  // line ends count as white space
      {"versions = \"no\"\n", std::nullopt},
      {"x = 1\nversion = 2\nversion = \"3\"", "3"},
      {"", std::nullopt},
      {"version = \"unterminated", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindVersion(c.toml), c.want) << c.toml;
}

TEST(WheelRules, CompiledModeOnlyForExactlyOne) {
  EXPECT_TRUE(CompiledMode("1"));
  for (const char* v : {"0", "true", "yes", " 1", "1 ", "", "01"})
    EXPECT_FALSE(CompiledMode(v)) << v;
  EXPECT_FALSE(CompiledMode(nullptr));
}

TEST(WheelRules, WildcardMatch) {
  struct Case {
    const char* name;
    const char* pattern;
    bool windows;
    bool want;
  };
  const Case cases[] = {
      {"setup.py", "setup.py", false, true},
      {"Setup.py", "setup.py", false, false},
      {"Setup.py", "setup.py", true, true},
      {"a/scripts/t.py", "*/scripts/*.py", false, true},
      {"scripts/t.py", "*/scripts/*.py", false, false},
      {"a/b/scripts/x/t.py", "*/scripts/*.py", false, true},
      {"a\\scripts\\t.py", "*/scripts/*.py", true, true},
      {"abc", "a?c", false, true},
      {"ac", "a?c", false, false},
      {"b.py", "[ab].py", false, true},
      {"c.py", "[!ab].py", false, true},
      {"a.py", "[!ab].py", false, false},
      {"x.py", "[a-z].py", false, true},
      {"[.py", "[.py", false, true},
      {".hidden", "*", false, true},
      {"", "*", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.name, c.pattern, c.windows), c.want) << c.name << " " << c.pattern;
}

TEST(WheelRules, Selection) {
  const Selection s = DefaultSelection(false);
  for (const char* dir : {".github", "pkg.egg-info", "tests", "node_modules", ".quillon"}) {
    EXPECT_TRUE(ShouldExcludeDir(s, dir)) << dir;
  }
  for (const char* dir : {"routes", "scripts", "static", "Tests"})
    EXPECT_FALSE(ShouldExcludeDir(s, dir)) << dir;
  EXPECT_TRUE(ShouldExcludeFile(s, "setup.py"));
  EXPECT_TRUE(ShouldExcludeFile(s, "wheelsmith.py"));
  EXPECT_FALSE(ShouldExcludeFile(s, "utils.py"));
  struct Keep {
    const char* rel;
    bool want;
  };
  const Keep keeps[] = {
      {"routes/__init__.py", true},  {"__init__.py", true},
      {"quillon_server.py", true},   {"sub/run_server.py", true},
      {"app/scripts/tool.py", true}, {"scripts/git-credential-quillon.py", true},
      {"routes/git.py", false},      {"xquillon_server.py", false},
  };
  for (const Keep& k : keeps) EXPECT_EQ(ShouldKeepAsPy(s, k.rel), k.want) << k.rel;
  const Selection w = DefaultSelection(true);
  EXPECT_TRUE(ShouldKeepAsPy(w, "app\\Scripts\\tool.py"));
  EXPECT_TRUE(ShouldKeepAsPy(w, "pkg\\__init__.py"));
}

TEST(WheelRules, ModuleNames) {
  EXPECT_EQ(ModuleName("routes/git.py", false), "routes.git");
  EXPECT_EQ(ModuleName("pkg/a.b.py", false), "pkg.a.b");
  EXPECT_EQ(ModuleName("routes\\git.py", true), "routes.git");
  EXPECT_EQ(ModuleName("mirel_bridge.py", false), "mirel_bridge");
  EXPECT_EQ(FullModuleName("routes", "git"), "routes.git");
  EXPECT_EQ(FullModuleName("", "utils"), "utils");
}

TEST(WheelRules, ExcludedPackageSources) {
  const PackageFiles got =
      ExcludedPackageSources({"routes.git", "mirel_bridge", "routes.run", "a.b.c"});
  const PackageFiles want = {{"routes", {"git.py", "run.py"}}, {"a", {"c.py"}}};
  EXPECT_EQ(got, want);
}

TEST(WheelRules, PrintedLines) {
  EXPECT_EQ(ProgressText(1, 9, "routes.git"), "  [Cython] 1/9 Compiling routes.git ... ");
  EXPECT_EQ(FailedText("boom"), "FAILED (boom)");
  std::string long_message;
  for (int i = 0; i < 250; ++i) long_message += "é";
  EXPECT_EQ(FailedText(long_message), "FAILED (" + long_message.substr(0, 400) + ")");
  EXPECT_EQ(SummaryText(2, {}), "\n  [Cython] Summary: 2 compiled, 0 skipped\n");
  EXPECT_EQ(SummaryText(0, {"routes.a", "routes.b"}),
            "\n  [Cython] Summary: 0 compiled, 2 skipped\n  [Cython] Skipped modules (kept as "
            ".py): routes.a, routes.b\n");
}

TEST(WheelRules, CcacheBaseDirHoldsNoDollarSign) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/main", "/work/main"},
      {"/tmp/c/q 'a`x`", "/tmp/c/q 'a`x`"},
      {"/tmp/c/q 'a$HOME", "/tmp/c"},
      {"/tmp/c$/q/r", "/tmp"},
      {"/tmp/c/$/r$x", "/tmp/c"},
      {"/$HOME", ""},
      {"/a$b/c", ""},
      {"relative$/x", ""},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(CcacheBaseDir(root), want) << root;
}

}  // namespace
}  // namespace quillon::pack
