// Extraction over real grammars (loaded from the venv's packages; skipped
// when they are not installed): the deep-input cases Python tests cannot
// reach cheaply, and a spot check of each family.
#include "core/symbols/extract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/testing/grammars.h"

namespace quillon::symbols {
namespace {

std::shared_ptr<Grammar> GrammarOrSkip(const char* language) {
  std::string why;
  auto g = testing::LoadGrammar(language, &why);
  return g;
}

// `var` names the variable declared, which parentheses would not.
#define REQUIRE_GRAMMAR(var, language)                                         \
  auto var = GrammarOrSkip(language); /* NOLINT(bugprone-macro-parentheses) */ \
  if (!(var)) GTEST_SKIP() << "grammar package not installed: " << (language)

TEST(Extract, NestedPythonDefinitionsKeepTheirParents) {
  REQUIRE_GRAMMAR(g, "python");
  std::string src;
  const int depth = 200;  // the grammar's indentation scanner tracks about 250 levels
  for (int i = 0; i < depth; ++i)
    src += std::string(i, ' ') + "def f" + std::to_string(i) + "():\n";
  src += std::string(depth, ' ') + "pass\n";
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  const std::vector<Definition> defs = ExtractDefinitions(Family::kPython, (*tree)->root(), src);
  ASSERT_EQ(defs.size(), static_cast<size_t>(depth));
  ASSERT_NE(defs.back().parent, nullptr);
  EXPECT_EQ(*defs.back().parent, "f" + std::to_string(depth - 2));
}

TEST(Extract, ReferencesInADeepExpression) {
  REQUIRE_GRAMMAR(g, "javascript");
  const int depth = 20000;
  const std::string src =
      "x = " + std::string(depth, '[') + "foo" + std::string(depth, ']') + ";\n";
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  std::vector<Reference> refs;
  WalkForReferences((*tree)->root(), "foo", src, false, &refs);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].col, static_cast<uint32_t>(4 + depth));
  EXPECT_EQ(refs[0].context_kind, "reference");
}

// A use inside a deep nest is judged from its parent's level: before, each
// matching name scanned its whole ancestor chain twice, so this file (two
// matches per level) took time squared in its depth.
TEST(Extract, ReferencesCostLinearTimeInDeepNests) {
  REQUIRE_GRAMMAR(g, "javascript");
  const int depth = 30000;
  std::string src;
  for (int i = 0; i < depth; ++i) src += "function a(){a;";
  src += std::string(depth, '}') + "\n// a\n";
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  const auto started = std::chrono::steady_clock::now();
  std::vector<Reference> refs;
  WalkForReferences((*tree)->root(), "a", src, false, &refs);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(refs.size(), static_cast<size_t>(depth));
  EXPECT_EQ(refs[1].col, 15u + 13u);
  EXPECT_EQ(refs.back().context_kind, "function_declaration");
  // Generous for a loaded or sanitized run: about 0.3 s when quiet.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Extract, AWalkFromAnInnerNodeSeesItsAncestors) {
  REQUIRE_GRAMMAR(g, "python");
  const std::string src = "s = f'{foo}'\nx = g(h(foo))\n";
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  const TSNode root = (*tree)->root();
  const TSNode interpolation = DescendantByType(root, "interpolation");
  ASSERT_FALSE(ts_node_is_null(interpolation));
  std::vector<Reference> refs;
  WalkForReferences(interpolation, "foo", src, false, &refs);
  EXPECT_TRUE(refs.empty());
  const TSNode inner_call = DescendantByType(DescendantByType(root, "call"), "call");
  ASSERT_FALSE(ts_node_is_null(inner_call));
  const std::vector<std::string_view> above = AncestorTypes(inner_call);
  EXPECT_EQ(above, (std::vector<std::string_view>{"module", "expression_statement", "assignment",
                                                  "call", "argument_list"}));
  WalkForReferences(inner_call, "foo", src, false, &refs);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].context_kind, "call");
  EXPECT_TRUE(AncestorTypes(root).empty());
}

// Records quote their line through SourceLines, decoded once per line.
TEST(Extract, SourceLinesQuoteEachLineTrimmed) {
  SourceLines lines("a = 1\r\n\tfoo()  \r\nbad \xff\n");
  EXPECT_EQ(lines.Text(0), "a = 1");
  EXPECT_EQ(lines.Text(1), "\tfoo()");
  EXPECT_EQ(lines.Text(2), "bad \xEF\xBF\xBD");
  EXPECT_EQ(lines.Text(3), "");
  EXPECT_EQ(lines.Text(4), "");
}

TEST(Extract, OffsetsPastTheGivenBytesAreClamped) {
  REQUIRE_GRAMMAR(g, "go");
  const std::string src = "package p\nfunc Long() {}\n";
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  // The bytes handed to the extractor are shorter than the parsed ones.
  const std::vector<Definition> defs =
      ExtractDefinitions(Family::kGo, (*tree)->root(), src.substr(0, 16));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "L");
  EXPECT_EQ(defs[0].signature, "func L");
}

TEST(Extract, GrammarsParseInParallelThreads) {
  REQUIRE_GRAMMAR(g, "typescript");
  const std::string src = "class A { m() {} }\ninterface I {}\n";
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto tree = g->Parse(src);
        if (tree.ok() && ExtractDefinitions(Family::kJsTs, (*tree)->root(), src).size() == 3)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(Extract, OutlineOfEachFamily) {
  REQUIRE_GRAMMAR(py, "python");
  REQUIRE_GRAMMAR(go, "go");
  const std::string py_src = "import os\nclass K(B):\n    def m(self): pass\nLIMIT = 1\n";
  auto py_tree = py->Parse(py_src);
  const Outline o = BuildOutline(Family::kPython, (*py_tree)->root(), py_src);
  ASSERT_EQ(o.functions.size(), 1u);
  EXPECT_EQ(o.functions[0].text, "  def m(self)");
  EXPECT_EQ(o.classes[0].text, "class K(B)");
  EXPECT_EQ(o.variables[0].text, "LIMIT");
  const std::string go_src = "package p\nvar (\n\ta int\n)\n";
  auto go_tree = go->Parse(go_src);
  const Outline g = BuildOutline(Family::kGo, (*go_tree)->root(), go_src);
  ASSERT_EQ(g.variables.size(), 1u);
  EXPECT_EQ(g.variables[0].line, 3u);
}

// A parse must not see what an earlier one left in a shared parser: after
// a file that ends inside an f-string, the Python scanner of a merely reset
// parser still thinks it is inside one, and the next file's blocks lose
// their dedents (its class and method went missing).
TEST(Extract, AParseSeesNothingOfTheOneBefore) {
  REQUIRE_GRAMMAR(g, "python");
  const std::string src = "class A(B):\n    def f(self):\n        pass\nx = 1\n";
  auto fresh = g->Parse(src);
  ASSERT_TRUE(fresh.ok());
  const size_t expected = ExtractDefinitions(Family::kPython, (*fresh)->root(), src).size();
  ASSERT_EQ(expected, 2u);
  for (const std::string before : {"f'{x", "f\"{x", "s = f'''{a\n"}) {
    ASSERT_TRUE(g->Parse(before).ok());
    auto after = g->Parse(src);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(ExtractDefinitions(Family::kPython, (*after)->root(), src).size(), expected)
        << before;
    size_t in_arena = 0;
    ASSERT_TRUE(g->Visit(src, [&](TSNode root) {
                   in_arena = ExtractDefinitions(Family::kPython, root, src).size();
                 }).ok());
    EXPECT_EQ(in_arena, expected) << before;
  }
}

}  // namespace
}  // namespace quillon::symbols
