/*
 * Tests SymbolTable through a small Traits in which keys are path strings, records are shared Rec
 * values holding a name and an id, and Info is an int. Each test stores records with Replace and
 * reads lists back through Find or ForEachName. Pairs turns every Pair into a (file, id) value, so
 * each expectation compares plain data. The tests cover reindexing without doubled pairs, names
 * that outlive their files until ForgetUnusedNames, the order in which names first appeared, Touch
 * matching a Replace with the same records, and Info following each store.
 */
#include "core/symbols/symbol_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillon::symbols {
namespace {

struct Rec {
  std::string name;
  int id;
};
// No Weight or Digest is given, so WeightOf and DigestOf return 0 and the settled weight and
// digest stay zero.
struct Traits {
  using Key = std::string;
  using Record = std::shared_ptr<const Rec>;
  using Info = int;
  static size_t Hash(const std::string& k) { return std::hash<std::string>()(k); }
  static bool Equal(const std::string& a, const std::string& b) { return a == b; }
  static std::string_view Name(const Record& r) { return r->name; }
};
using Table = SymbolTable<Traits>;

// Every item becomes its own Rec, so records that share a name differ by their id.
std::vector<Traits::Record> Recs(std::initializer_list<std::pair<const char*, int>> items) {
  std::vector<Traits::Record> out;
  for (auto [name, id] : items) out.push_back(std::make_shared<const Rec>(Rec{name, id}));
  return out;
}

// A Pair points into the table's entry, so it is read here before the table changes again.
std::vector<std::pair<std::string, int>> Pairs(const std::vector<Table::Pair>& pairs) {
  std::vector<std::pair<std::string, int>> out;
  out.reserve(pairs.size());
  for (const Table::Pair& p : pairs) out.emplace_back(p.file(), p.record()->id);
  return out;
}

using P = std::vector<std::pair<std::string, int>>;

TEST(SymbolTable, ReindexingMovesAFilesPairsToTheEndWithoutDoubling) {
  Table t;
  t.Replace("a.py", Recs({{"run", 1}}));
  t.Replace("b.py", Recs({{"run", 2}}));
  // Each Replace of a.py drops its former pair and adds the new one under a newer stamp, behind
  // b.py's pair.
  t.Replace("a.py", Recs({{"run", 3}}));
  t.Replace("a.py", Recs({{"run", 4}}));
  EXPECT_EQ(Pairs(t.Find("run")), (P{{"b.py", 2}, {"a.py", 4}}));
  EXPECT_EQ(t.file_count(), 2u);
}

TEST(SymbolTable, TwoDefinitionsOfOneNameInOneFileAreTwoPairs) {
  Table t;
  // The two "f" records give two pairs in record order. When a.py is stored again, DropPairs meets
  // f's list a second time already empty and skips it.
  t.Replace("a.py", Recs({{"f", 1}, {"g", 2}, {"f", 3}}));
  EXPECT_EQ(Pairs(t.Find("f")), (P{{"a.py", 1}, {"a.py", 3}}));
  t.Replace("a.py", Recs({{"g", 4}}));
  EXPECT_TRUE(t.Find("f").empty());
  EXPECT_EQ(Pairs(t.Find("g")), (P{{"a.py", 4}}));
}

TEST(SymbolTable, NamesStayKnownAndLookupsAddNone) {
  Table t;
  t.Replace("a.py", Recs({{"solo", 1}}));
  // Find on an unknown name adds nothing to the lookup, so name_count stays 1 below.
  EXPECT_TRUE(t.Find("unknown").empty());
  t.Remove("a.py");
  t.Remove("never.py");
  EXPECT_TRUE(t.Find("solo").empty());
  EXPECT_EQ(t.name_count(), 1u);
  EXPECT_EQ(t.file_count(), 0u);
  std::vector<std::string> names;
  t.ForEachName([&](const std::string& n, const std::vector<Table::Pair>& pairs) {
    names.push_back(n);
    EXPECT_TRUE(pairs.empty());
  });
  EXPECT_EQ(names, std::vector<std::string>{"solo"});
}

// Names of removed files go when asked; the others keep their order, pairs
// and bytes, and a later store, replace and removal still find them.
TEST(SymbolTable, UnusedNamesAreForgottenWhenAsked) {
  Table t;
  t.Replace("a.py", Recs({{"gone", 1}, {"kept", 2}}));
  t.Replace("b.py", Recs({{"long_gone_name", 3}, {"last", 4}, {"kept", 5}}));
  t.Replace("c.py", Recs({{"also_gone", 6}}));
  // Five names are counted here, each as its text plus kNameOverheadBytes.
  const size_t bytes = t.name_bytes();
  t.Replace("a.py", Recs({{"kept", 7}}));
  t.Replace("b.py", Recs({{"last", 8}}));
  t.Remove("c.py");
  // Names stay after their last pair leaves, so the bytes do not change until they are forgotten.
  EXPECT_EQ(t.name_bytes(), bytes);
  // gone, long_gone_name and also_gone have empty lists; kept and last still have pairs.
  EXPECT_EQ(t.ForgetUnusedNames(), 3u);
  EXPECT_EQ(t.ForgetUnusedNames(), 0u);  // and nothing else changes
  EXPECT_EQ(t.name_count(), 2u);
  EXPECT_EQ(t.name_bytes(), bytes - std::string("gonelong_gone_namealso_gone").size() -
                                3 * Table::kNameOverheadBytes);
  std::vector<std::string> names;
  t.ForEachName([&](const std::string& n, const std::vector<Table::Pair>&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "last"}));
  EXPECT_FALSE(t.HasName("gone"));
  EXPECT_EQ(Pairs(t.Find("kept")), (P{{"a.py", 7}}));
  // "gone" was forgotten, so NameId adds it again as a new name at the end.
  t.Replace("c.py", Recs({{"gone", 9}, {"last", 10}}));
  t.Replace("b.py", Recs({{"kept", 11}}));
  EXPECT_EQ(Pairs(t.Find("last")), (P{{"c.py", 10}}));
  // a.py's pair keeps its older stamp and so stands before b.py's newer one.
  EXPECT_EQ(Pairs(t.Find("kept")), (P{{"a.py", 7}, {"b.py", 11}}));
  EXPECT_EQ(Pairs(t.Find("gone")), (P{{"c.py", 9}}));
  t.Remove("a.py");
  EXPECT_EQ(Pairs(t.Find("kept")), (P{{"b.py", 11}}));
}

TEST(SymbolTable, EmptyFilesAreKeptAndOtherFilesKeepTheirOrder) {
  Table t;
  t.Replace("a.py", Recs({{"x", 1}}));
  t.Replace("b.py", Recs({{"x", 2}}));
  t.Replace("c.py", Recs({{"x", 3}}));
  // Empty records keep the entry, but b.py's only pair leaves x's list.
  t.Replace("b.py", {});
  EXPECT_TRUE(t.HasFile("b.py"));
  EXPECT_TRUE(t.FileRecords("b.py").empty());
  EXPECT_EQ(Pairs(t.Find("x")), (P{{"a.py", 1}, {"c.py", 3}}));
}

TEST(SymbolTable, NamesListInTheOrderTheyFirstAppeared) {
  Table t;
  t.Replace("a.py", Recs({{"zeta", 1}, {"alpha", 2}}));
  t.Replace("b.py", Recs({{"mid", 3}, {"zeta", 4}}));
  std::vector<std::string> names;
  t.ForEachName([&](const std::string& n, const std::vector<Table::Pair>&) { names.push_back(n); });
  // zeta is listed once, at its first appearance in a.py, although b.py defines it too.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

// Touching a file must leave every list as storing its same records again
// would: checked against Replace on a twin table over a sequence of stores,
// touches and removals.
TEST(SymbolTable, TouchOrdersPairsAsReplacingWithTheSameRecords) {
  Table touched, replaced;
  std::map<std::string, std::vector<Traits::Record>> current;
  // current keeps each file's records so that touch can replay them with Replace on the twin.
  auto store = [&](const std::string& file, std::vector<Traits::Record> records) {
    current[file] = records;
    touched.Replace(file, records);
    replaced.Replace(file, std::move(records));
  };
  auto touch = [&](const std::string& file) {
    EXPECT_TRUE(touched.Touch(file));
    replaced.Replace(file, current[file]);
  };
  store("a.py", Recs({{"run", 1}, {"x", 2}, {"run", 3}}));
  store("b.py", Recs({{"run", 4}}));
  store("c.py", Recs({{"x", 5}, {"run", 6}}));
  touch("a.py");
  // Touch only raises a.py's stamp; Sorted then moves its pairs behind b.py and c.py, which keep
  // record order 1 then 3.
  EXPECT_EQ(Pairs(touched.Find("run")), (P{{"b.py", 4}, {"c.py", 6}, {"a.py", 1}, {"a.py", 3}}));
  touch("b.py");
  store("d.py", Recs({{"run", 7}}));
  touch("c.py");
  touched.Remove("a.py");
  replaced.Remove("a.py");
  store("b.py", Recs({{"x", 8}}));
  touch("d.py");
  for (const char* name : {"run", "x"})
    EXPECT_EQ(Pairs(touched.Find(name)), Pairs(replaced.Find(name))) << name;
  std::vector<P> all_touched, all_replaced;
  touched.ForEachName([&](const std::string&, const std::vector<Table::Pair>& p) {
    all_touched.push_back(Pairs(p));
  });
  replaced.ForEachName([&](const std::string&, const std::vector<Table::Pair>& p) {
    all_replaced.push_back(Pairs(p));
  });
  // This compares every name's list, in the order the names first appeared.
  EXPECT_EQ(all_touched, all_replaced);
  EXPECT_FALSE(touched.Touch("never.py"));
}

TEST(SymbolTable, InfoGoesWithTheFilesRecords) {
  Table t;
  t.Replace("a.py", Recs({{"f", 1}}), 7);
  EXPECT_EQ(*t.FileInfo("a.py"), 7);
  t.Touch("a.py");
  EXPECT_EQ(*t.FileInfo("a.py"), 7);
  t.Replace("a.py", Recs({{"f", 2}}));
  // Replace without info stores Info{}, so the earlier 7 is lost.
  EXPECT_EQ(*t.FileInfo("a.py"), 0);
  t.Remove("a.py");
  EXPECT_EQ(t.FileInfo("a.py"), nullptr);
}

}  // namespace
}  // namespace quillon::symbols
