// The arena behind the tree-sitter allocator hook: blocks from inside and
// outside a scope, nesting, threads, and that parses in an arena give the
// same results as ordinary ones and hand their memory back.
#include "core/symbols/parse_arena.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/symbols/extract.h"
#include "core/testing/grammars.h"

// The runtime's current allocator (what ts_set_allocator installs); the
// runtime exports it, its header does not declare it.
extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void* (*ts_current_calloc)(size_t, size_t);
extern void* (*ts_current_realloc)(void*, size_t);
extern void (*ts_current_free)(void*);
}

namespace quillon::symbols {
namespace {

// `var` names the variable declared, which parentheses would not.
#define REQUIRE_GRAMMAR(var, language)                                                \
  auto var = testing::LoadGrammar(language); /* NOLINT(bugprone-macro-parentheses) */ \
  if (!(var)) GTEST_SKIP() << "grammar package not installed: " << (language)

// A Python module of about `bytes` bytes with a few definitions per block.
std::string PythonSource(size_t bytes) {
  std::string src;
  for (int i = 0; src.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    src += "LIMIT_" + n + " = " + n + "\nclass Store" + n +
           "(Base):\n    def get(self, key):\n        return self.d[key] + " + n +
           "\n\nasync def load" + n + "(path):\n    return [x for x in open(path) if x]\n\n";
  }
  return src;
}

std::vector<std::string> Names(const std::vector<Definition>& defs) {
  std::vector<std::string> out;
  out.reserve(defs.size());
  for (const Definition& d : defs)
    out.push_back(d.name + "/" + d.signature + "/" + std::to_string(d.line));
  return out;
}

TEST(ParseArena, BlocksGrowKeepTheirBytesAndComeBackCleared) {
  InstallArenaAllocator();
  ArenaScope scope;
  auto* grown = static_cast<char*>(ts_current_malloc(24));
  std::memcpy(grown, "0123456789abcdefghijklm", 24);
  void* blocker = ts_current_malloc(8);  // so the next growth cannot happen in place
  grown = static_cast<char*>(ts_current_realloc(grown, 5000));
  EXPECT_EQ(std::string(grown, 23), "0123456789abcdefghijklm");
  grown = static_cast<char*>(ts_current_realloc(grown, 3 * 1024 * 1024));  // past a chunk
  EXPECT_EQ(std::string(grown, 23), "0123456789abcdefghijklm");
  ts_current_free(blocker);
  // A freed small block is reused, and calloc clears what it hands out.
  auto* dirty = static_cast<unsigned char*>(ts_current_malloc(40));
  std::memset(dirty, 0xAB, 40);
  ts_current_free(dirty);
  auto* clean = static_cast<unsigned char*>(ts_current_calloc(5, 8));
  EXPECT_EQ(clean, dirty);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(clean[i], 0) << i;
  EXPECT_GE(ThreadArenaBytes(), 3u * 1024 * 1024);
}

TEST(ParseArena, BlocksFromOutsideAScopeStayMallocs) {
  InstallArenaAllocator();
  // Made with no scope open: plain malloc, grown and freed as such even
  // while a scope is open (the sanitizer run checks the pairing).
  auto* before = static_cast<char*>(ts_current_malloc(100));
  std::memcpy(before, "kept", 5);
  {
    ArenaScope scope;
    before = static_cast<char*>(ts_current_realloc(before, 1 << 20));
    EXPECT_STREQ(before, "kept");
    ts_current_free(before);
  }
  void* after = ts_current_malloc(64);  // no scope: malloc again
  ts_current_free(after);
}

TEST(ParseArena, OnlyTheOutermostScopeDropsTheArena) {
  InstallArenaAllocator();
  {
    ArenaScope outer;
    void* big = ts_current_malloc(8 * 1024 * 1024);
    std::memset(big, 1, 8 * 1024 * 1024);
    { ArenaScope inner; }
    EXPECT_GE(ThreadArenaBytes(), 8u * 1024 * 1024);  // still there for the outer scope
    EXPECT_EQ(static_cast<char*>(big)[8 * 1024 * 1024 - 1], 1);
  }
  EXPECT_LE(ThreadArenaBytes(), kArenaReserveBytes);
}

TEST(ParseArena, AThreadKeepsTheReserveItSets) {
  InstallArenaAllocator();
  std::thread([] {
    SetThreadArenaReserve(16 * 1024 * 1024);
    {
      ArenaScope scope;
      std::memset(ts_current_malloc(5 * 1024 * 1024), 7, 5 * 1024 * 1024);
    }
    EXPECT_GE(ThreadArenaBytes(), 5u * 1024 * 1024);  // kept for the next parse
    SetThreadArenaReserve(kArenaReserveBytes);
    { ArenaScope scope; }
    EXPECT_LE(ThreadArenaBytes(), kArenaReserveBytes);
  }).join();
}

TEST(ParseArena, VisitGivesWhatParseGivesAndHandsMemoryBack) {
  REQUIRE_GRAMMAR(g, "python");
  const std::string src = PythonSource(600 * 1024);
  auto tree = g->Parse(src);
  ASSERT_TRUE(tree.ok());
  const std::vector<std::string> plain =
      Names(ExtractDefinitions(Family::kPython, (*tree)->root(), src));
  std::vector<std::string> arena;
  size_t held_during = 0;
  ASSERT_TRUE(g->Visit(src, [&](TSNode root) {
                 arena = Names(ExtractDefinitions(Family::kPython, root, src));
                 held_during = ThreadArenaBytes();
               }).ok());
  EXPECT_EQ(arena, plain);
  EXPECT_GT(held_during, kArenaReserveBytes);
  EXPECT_LE(ThreadArenaBytes(), kArenaReserveBytes);
}

TEST(ParseArena, ThreadsParseInTheirOwnArenasBesideOrdinaryTrees) {
  REQUIRE_GRAMMAR(g, "python");
  const std::string src = PythonSource(64 * 1024);
  auto reference = g->Parse(src);
  ASSERT_TRUE(reference.ok());
  const std::vector<std::string> expected =
      Names(ExtractDefinitions(Family::kPython, (*reference)->root(), src));
  std::vector<std::vector<std::string>> got(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        if (t % 2 == 0) {
          // An ordinary tree made and freed on this thread, also inside an
          // open scope: its blocks are malloc's, not the arena's.
          auto plain = g->Parse(src);
          ArenaScope scope;
          got[t] = Names(ExtractDefinitions(Family::kPython, (*plain)->root(), src));
        } else {
          ASSERT_TRUE(g->Visit(src, [&](TSNode root) {
                         got[t] = Names(ExtractDefinitions(Family::kPython, root, src));
                       }).ok());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& names : got) EXPECT_EQ(names, expected);
  // A tree parsed here and freed on another thread that has a scope open.
  auto moved = g->Parse(src);
  ASSERT_TRUE(moved.ok());
  std::thread([tree = std::move(*moved)]() mutable {
    ArenaScope scope;
    tree.reset();
  }).join();
}

TEST(ParseArena, AnExceptionFromTheVisitLeavesTheThreadUsable) {
  REQUIRE_GRAMMAR(g, "python");
  const std::string src = PythonSource(100 * 1024);
  EXPECT_THROW(g->Visit(src, [](TSNode) { throw std::runtime_error("visit failed"); }).ok(),
               std::runtime_error);
  EXPECT_LE(ThreadArenaBytes(), kArenaReserveBytes);
  size_t count = 0;
  ASSERT_TRUE(g->Visit(src, [&](TSNode root) {
                 count = ExtractDefinitions(Family::kPython, root, src).size();
               }).ok());
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace quillon::symbols
