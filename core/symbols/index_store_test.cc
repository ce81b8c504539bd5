#include "core/symbols/index_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/testing/rounds.h"
#include "core/testing/string_keys.h"

namespace quillon::symbols {
namespace {

using Store = IndexStore<test::StringKeys, int>;

// One file's records: a constant per name, as a generated file holds.
std::vector<Store::Record> Records(const std::vector<std::string>& names) {
  std::vector<Definition> defs;
  for (size_t i = 0; i < names.size(); ++i) {
    Definition d;
    d.name = names[i];
    d.kind = "constant";
    d.line = d.end_line = static_cast<uint32_t>(i + 1);
    d.signature = names[i] + " = ...";
    d.node_type = "assignment";
    defs.push_back(std::move(d));
  }
  auto packed = std::make_shared<const PackedDefinitions>(defs);
  std::vector<Store::Record> out;
  for (uint32_t i = 0; i < packed->size(); ++i) out.push_back(Store::Record{packed, i, 0});
  return out;
}

// `count` names of the same length, new for each `round`.
std::vector<std::string> Names(size_t round, size_t count, const std::string& stem = "N") {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(round * 1000000 + i);
    out.push_back(stem + std::string(12 - n.size(), '0') + n);
  }
  return out;
}

std::vector<std::string> FilesOf(Store& s, const std::string& name) {
  std::vector<std::string> out;
  for (const Store::Pair& p : s.Find(name)) out.push_back(p.file());
  return out;
}

bool Store1(Store& s, const std::string& key, const std::vector<std::string>& names,
            size_t budget) {
  return s.Store(key, key.size(), Records(names), FileOrigin{}, budget);
}

// One path stored a thousand times, each time with new names: the same
// count, fewer, more; removed and added again. The counted bytes never pass
// the budget, whatever the store did, and what is stored is what was asked.
TEST(IndexStore, EveryStoreStaysWithinTheBudget) {
  constexpr size_t kBudget = 2 << 20;
  Store s;
  ASSERT_TRUE(Store1(s, "keep.py", {"kept"}, kBudget));
  size_t refused = 0, peak = 0;
  const size_t rounds = static_cast<size_t>(test::Rounds(1000));  // a multiple of 5 and 7
  for (size_t round = 0; round < rounds; ++round) {
    // Same size, smaller, larger (up to past the whole budget), then remove
    // and re-add.
    const size_t counts[] = {300, 300, 120, 2000, 9000};
    const size_t count = counts[round % 5];
    const std::vector<std::string> names = Names(round, count);
    const bool stored = Store1(s, "gen.py", names, kBudget);
    if (stored) {
      EXPECT_EQ(FilesOf(s, names.back()), std::vector<std::string>{"gen.py"}) << round;
    } else {
      ++refused;
      EXPECT_TRUE(s.Find(names.back()).empty()) << round;
    }
    EXPECT_LE(s.Bytes(), kBudget) << round;
    peak = std::max(peak, s.Bytes());
    if (round % 7 == 3) {
      s.Remove("gen.py");
      EXPECT_LE(s.Bytes(), kBudget);
      ASSERT_TRUE(Store1(s, "gen.py", Names(round, 10, "R"), kBudget)) << round;
    }
    ASSERT_EQ(FilesOf(s, "kept"), std::vector<std::string>{"keep.py"}) << round;
  }
  // The 9,000-name files never fit; everything else did.
  EXPECT_EQ(refused, rounds / 5);
  EXPECT_GT(peak, kBudget / 2);
  // Nothing is counted twice or left behind: with no file left, what is
  // counted is the names no file defines.
  s.Remove("gen.py");
  s.Remove("keep.py");
  EXPECT_EQ(s.file_count(), 0u);
  EXPECT_EQ(s.records(), 0u);
  size_t names = 0;
  s.ForEachName([&](const std::string& name, const std::vector<Store::Pair>& pairs) {
    EXPECT_TRUE(pairs.empty());
    names += name.size() + Store::Table::kNameOverheadBytes;
  });
  EXPECT_EQ(s.Bytes(), names);
}

// Within the budget a name no file defines stays known; once the budget
// needs the room, those names go before anything is refused.
TEST(IndexStore, UnusedNamesStayUntilTheirRoomIsNeeded) {
  Store s;
  ASSERT_TRUE(Store1(s, "a.py", Names(1, 100), 1 << 20));
  ASSERT_TRUE(Store1(s, "a.py", Names(2, 100), 1 << 20));
  EXPECT_EQ(s.name_count(), 200u);
  EXPECT_TRUE(s.Find(Names(1, 1)[0]).empty());
  const size_t before = s.Bytes();
  // A budget just under what is held: a store of the same size fits only
  // by forgetting the first round's names.
  ASSERT_TRUE(Store1(s, "a.py", Names(3, 100), before - 1));
  EXPECT_EQ(s.name_count(), 100u);
  EXPECT_LT(s.Bytes(), before);
  EXPECT_EQ(FilesOf(s, Names(3, 1)[0]), std::vector<std::string>{"a.py"});
}

// A refused store changes nothing: the file keeps its former entry and its
// place in every list, no name is added, the bytes are as they were.
TEST(IndexStore, ARefusedStoreChangesNothing) {
  Store s;
  const size_t budget = 64 << 10;
  ASSERT_TRUE(Store1(s, "a.py", {"run", "a_only"}, budget));
  ASSERT_TRUE(Store1(s, "b.py", {"run"}, budget));
  ASSERT_TRUE(Store1(s, "gone.py", {"stale"}, budget));
  s.Remove("gone.py");
  const size_t bytes = s.Bytes(), names = s.name_count();
  std::vector<std::string> many = Names(1, 5000);
  many.push_back("run");
  EXPECT_FALSE(Store1(s, "a.py", many, budget));
  EXPECT_FALSE(Store1(s, "new.py", many, budget));
  EXPECT_EQ(s.Bytes(), bytes);
  EXPECT_EQ(s.name_count(), names);  // "stale" kept too: forgetting it did not help
  EXPECT_EQ(FilesOf(s, "run"), (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(FilesOf(s, "a_only"), std::vector<std::string>{"a.py"});
  EXPECT_EQ(s.file_count(), 2u);
  EXPECT_EQ(s.records(), 3u);
  EXPECT_EQ(s.RecordsOf("new.py"), nullptr);
  // And the next store goes on from there.
  ASSERT_TRUE(Store1(s, "a.py", {"run"}, budget));
  EXPECT_EQ(FilesOf(s, "run"), (std::vector<std::string>{"b.py", "a.py"}));
}

// With the budget lowered below what the index holds, a store that does
// not grow it is still taken (the index only gets smaller and fresher); one
// that grows it is not.
TEST(IndexStore, PastALoweredBudgetOnlyStoresThatDoNotGrowAreTaken) {
  Store s;
  ASSERT_TRUE(Store1(s, "a.py", Names(1, 500), 1 << 20));
  ASSERT_TRUE(Store1(s, "b.py", Names(2, 500), 1 << 20));
  const size_t held = s.Bytes();
  const size_t lowered = held / 2;
  EXPECT_FALSE(Store1(s, "c.py", {"new"}, lowered));
  EXPECT_FALSE(Store1(s, "a.py", Names(3, 600), lowered));
  EXPECT_EQ(s.Bytes(), held);
  ASSERT_TRUE(Store1(s, "a.py", Names(1, 400), lowered));  // smaller, the same names
  EXPECT_LT(s.Bytes(), held);
  // New names at the same count: the store fits once the names a.py no
  // longer defines are forgotten.
  ASSERT_TRUE(Store1(s, "b.py", Names(4, 500), lowered));
  EXPECT_TRUE(s.Find(Names(2, 1)[0]).empty());
  EXPECT_LT(s.Bytes(), held);
}

// A name that once had many pairs does not keep their room, and the room
// the lists take is counted.
TEST(IndexStore, NameListsGiveBackTheirRoom) {
  Store s;
  const std::vector<std::string> same(50000, "X");
  ASSERT_TRUE(Store1(s, "a.py", same, 64 << 20));
  const size_t full = s.Bytes();
  ASSERT_TRUE(Store1(s, "a.py", {"Y"}, 64 << 20));
  EXPECT_LT(s.Bytes(), full / 10);
  // Stored and removed again and again, the same file counts the same.
  const size_t once = s.Bytes();
  for (int i = 0; i < test::Rounds(50); ++i) {
    ASSERT_TRUE(Store1(s, "b.py", same, 64 << 20));
    s.Remove("b.py");
  }
  EXPECT_EQ(s.Bytes(), once + 0);
}

TEST(IndexStore, FreedBytesAreSummedForTheOwner) {
  Store s;
  ASSERT_TRUE(Store1(s, "a.py", Names(1, 1000), 64 << 20));
  EXPECT_EQ(s.TakeFreedBytes(), 0u);
  ASSERT_TRUE(Store1(s, "a.py", Names(1, 10), 64 << 20));
  const size_t freed = s.TakeFreedBytes();
  EXPECT_GT(freed, 1000 * sizeof(Store::Record));
  EXPECT_EQ(s.TakeFreedBytes(), 0u);
  s.Remove("a.py");
  EXPECT_GT(s.TakeFreedBytes(), 0u);
}

// Files that answer as the test says, whatever the disk holds.
class FakeFiles : public FileProbe {
 public:
  std::set<std::string> present;
  bool Gone(const std::string& path) const override { return present.count(path) == 0; }
};

FileOrigin FromDisk(const std::string& path, uint64_t inode) {
  FileOrigin o;
  o.path = path;
  o.stamp = FileStamp{1, inode, 10, 0, 0};
  return o;
}

// Entries read below the root that the walk did not meet go once the disk
// says they are gone; entries outside the root, met, still present, not
// from the disk, or stored anew meanwhile stay.
TEST(IndexStore, AWalkDropsOnlyItsOwnVanishedFiles) {
  Store s;
  auto put = [&](const std::string& key, FileOrigin origin) {
    ASSERT_TRUE(s.Store(key, 8, Records({key + "_def"}), std::move(origin), 1 << 20));
  };
  put("k1", FromDisk("/p/gone.py", 1));
  put("k2", FromDisk("/p/sub/also_gone.py", 2));
  put("k3", FromDisk("/p/here.py", 3));
  put("k4", FromDisk("/p/met.py", 4));
  put("k5", FromDisk("/pother/gone.py", 5));
  put("k6", FileOrigin{});
  put("k7", FromDisk("/p/renewed.py", 7));
  FakeFiles files;
  files.present = {"/p/here.py"};
  std::vector<Store::Candidate> unmet =
      s.Unmet("/p", [](const std::string& p) { return p == "/p/met.py"; });
  std::set<std::string> keys;
  for (const auto& c : unmet) keys.insert(c.key);
  EXPECT_EQ(keys, (std::set<std::string>{"k1", "k2", "k3", "k7"}));
  Store::Probe(unmet, files);
  put("k7", FromDisk("/p/renewed.py", 70));  // read again while the disk was asked
  s.DropGone(unmet);
  std::set<std::string> left;
  for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}) {
    if (s.RecordsOf(k) != nullptr) left.insert(k);
  }
  EXPECT_EQ(left, (std::set<std::string>{"k3", "k4", "k5", "k6", "k7"}));
  const auto none = [](const std::string&) { return false; };
  EXPECT_EQ(s.Unmet("/p/", none).size(), 3u);  // a trailing slash is the same root
  EXPECT_TRUE(s.Unmet("", none).empty());
}

TEST(IndexStore, SameReadNeedsTheSameStampParserAndRoom) {
  const int grammar = 0, other = 0;
  FileOrigin was = FromDisk("/p/a.py", 1);
  was.grammar = std::shared_ptr<const void>(&grammar, [](const void*) {});
  was.family = Family::kPython;
  const FileStamp same = *was.stamp;
  FileStamp touched = same;
  touched.mtime_ns += 1;
  struct Case {
    const void* grammar;
    std::optional<Family> family;
    std::optional<FileStamp> now;
    size_t max_bytes;
    bool same;
  } cases[] = {
      {&grammar, Family::kPython, same, 100, true},
      {&grammar, Family::kPython, same, 10, true},
      {&grammar, Family::kPython, same, 9, false},  // the size limit was lowered
      {&grammar, Family::kPython, touched, 100, false},
      {&grammar, Family::kPython, std::nullopt, 100, false},
      {&other, Family::kPython, same, 100, false},
      {&grammar, Family::kJsTs, same, 100, false},
      {&grammar, std::nullopt, same, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameRead(was, c.grammar, c.family, c.now, c.max_bytes), c.same);
  }
  FileOrigin unsettled = was;
  unsettled.stamp.reset();
  EXPECT_FALSE(SameRead(unsettled, &grammar, Family::kPython, same, 100));
}

// A parser is told by its address: an entry, and a file remembered as left
// out, keep theirs alive, so a parser replaced later never gets the address
// of one an unchanged file was read with.
TEST(IndexStore, AKeptReadHoldsItsParser) {
  auto parser = std::make_shared<int>(0);
  const std::weak_ptr<int> seen = parser;
  Store s;
  FileOrigin stored = FromDisk("/p/a.py", 1), refused = FromDisk("/p/b.py", 2);
  stored.grammar = refused.grammar = parser;
  ASSERT_TRUE(s.Store("a.py", 4, {}, stored, 1 << 20));
  ASSERT_FALSE(s.Store("b.py", 4, Records(Names(0, 5000)), refused, 4096));
  stored = refused = FileOrigin{};
  parser.reset();
  EXPECT_FALSE(seen.expired());
  s.Remove("a.py");
  EXPECT_FALSE(seen.expired());  // the file left out still holds it
  s.ForgetLeftOut("/p/b.py");
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace quillon::symbols

namespace quillon::symbols {
namespace {

// A tree as a walk meets it: each path in walk order with the names its
// file defines now and a version that changes with its content.
struct TreeFile {
  std::string path;
  std::vector<std::string> names;
  uint64_t version = 0;
};

// One walk of `tree` as the module's walk does it: a file whose entry is
// the same read is kept, any other stored; then the entries of files no
// longer there go. The index never passes the budget on the way.
std::set<std::string> WalkTree(Store& s, const std::vector<TreeFile>& tree, size_t budget) {
  const bool marking = s.BeginWalk("/t");
  std::set<std::string> met, stored;
  for (const TreeFile& f : tree) {
    met.insert(f.path);
    const FileOrigin* was = s.Origin(f.path);
    const FileStamp stamp{1, 2, f.version, 4, 5};
    std::vector<Store::Evicted> evicted;
    const size_t before = s.Bytes();
    bool in = false;
    if (was != nullptr && was->stamp && *was->stamp == stamp) {
      in = s.Keep(f.path, budget, &evicted) == Kept::kKept;
    } else {
      in = s.StoreWalked(f.path, f.path.size(), Records(f.names),
                         FileOrigin{f.path, stamp, nullptr, std::nullopt}, budget, &evicted);
    }
    EXPECT_LE(s.Bytes(), std::max(budget, before)) << f.path;
    if (in) stored.insert(f.path);
    for (const Store::Evicted& e : evicted) stored.erase(e.path);
  }
  if (marking) s.EndWalk();
  std::vector<Store::Candidate> unmet =
      s.Unmet("/t", [&](const std::string& p) { return met.count(p) > 0; });
  for (Store::Candidate& c : unmet) c.gone = true;
  s.DropGone(unmet);
  return stored;
}

// Files rewritten larger and smaller (names shared between files and new
// ones), added, removed, and the budget raised and lowered, in random
// order: after every walk the index holds the files a fresh index walking
// the same tree with the same budget holds, with the same pairs in the same
// order, and the same settled size.
TEST(IndexStore, AWalkLeavesTheIndexAFreshWalkLeaves) {
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int history = 0; history < test::Rounds(20); ++history) {
    std::vector<TreeFile> tree;
    uint64_t version = 0;
    auto content = [&](TreeFile& f) {
      f.names.clear();
      const size_t own = pick(60);
      for (size_t i = 0; i < own; ++i) f.names.push_back(f.path + "_" + std::to_string(pick(200)));
      for (size_t i = pick(4); i > 0; --i) f.names.push_back("shared" + std::to_string(pick(6)));
      f.version = ++version;
    };
    for (int i = 0; i < 8; ++i) {
      TreeFile f{"/t/f" + std::to_string(i), {}, 0};
      content(f);
      tree.push_back(std::move(f));
    }
    Store s;
    size_t budget = 40000;
    for (int step = 0; step < 40; ++step) {
      switch (pick(5)) {
        case 0:
        case 1:
          if (!tree.empty()) content(tree[pick(tree.size())]);
          break;
        case 2: {
          TreeFile f{"/t/n" + std::to_string(step), {}, 0};
          content(f);
          tree.insert(tree.begin() + static_cast<std::ptrdiff_t>(pick(tree.size() + 1)), f);
          break;
        }
        case 3:
          if (!tree.empty())
            tree.erase(tree.begin() + static_cast<std::ptrdiff_t>(pick(tree.size())));
          break;
        default:
          budget = std::vector<size_t>{5000, 15000, 30000, 60000, 200000}[pick(5)];
      }
      const std::set<std::string> kept = WalkTree(s, tree, budget);
      Store fresh;
      const std::set<std::string> fresh_kept = WalkTree(fresh, tree, budget);
      ASSERT_EQ(kept, fresh_kept) << history << "/" << step;
      ASSERT_EQ(s.file_count(), fresh.file_count()) << history << "/" << step;
      ASSERT_EQ(s.SettledHeld(), fresh.SettledHeld()) << history << "/" << step;
      ASSERT_LE(s.Bytes(), budget) << history << "/" << step;
      std::map<std::string, std::vector<std::string>> ours, theirs;
      s.ForEachName([&](const std::string& name, const std::vector<Store::Pair>& pairs) {
        for (const Store::Pair& p : pairs) ours[name].push_back(p.file());
      });
      fresh.ForEachName([&](const std::string& name, const std::vector<Store::Pair>& pairs) {
        for (const Store::Pair& p : pairs) theirs[name].push_back(p.file());
      });
      std::erase_if(ours, [](const auto& n) { return n.second.empty(); });
      ASSERT_EQ(ours, theirs) << history << "/" << step;
    }
  }
}

// A walk's store that does not fit takes the file's former entry with it,
// and a budget lowered under the index is what the next walk keeps to.
TEST(IndexStore, AWalkLeavesOutWhatNoLongerFitsFormerEntryAndAll) {
  Store s;
  std::vector<TreeFile> tree = {{"/t/a", Names(1, 10), 1}, {"/t/b", Names(2, 10), 1}};
  EXPECT_EQ(WalkTree(s, tree, 1 << 20).size(), 2u);
  tree[0] = {"/t/a", Names(3, 5000), 2};
  EXPECT_EQ(WalkTree(s, tree, 64 * 1024), (std::set<std::string>{"/t/b"}));
  EXPECT_EQ(s.Origin("/t/a"), nullptr);
  EXPECT_TRUE(s.Find(Names(1, 10)[0]).empty());
  tree[0] = {"/t/a", Names(1, 10), 3};
  EXPECT_EQ(WalkTree(s, tree, 1 << 20).size(), 2u);
  const size_t both = s.Bytes();
  // Lowered to just under both: the first fits, the second goes.
  EXPECT_EQ(WalkTree(s, tree, both - 1), (std::set<std::string>{"/t/a"}));
  EXPECT_EQ(s.file_count(), 1u);
  EXPECT_LT(s.Bytes(), both);
}

}  // namespace
}  // namespace quillon::symbols

namespace quillon::symbols {
namespace {

// A walk as the module's feed runs it, cut short after `stop_after` files
// when set: a file whose entry is the same read is kept, one the index
// says is surely left out is not read, any other stored. `marking` false:
// another walk's marks stand (BeginWalk is not asked). The counted bytes
// never pass the budget (or what the index held before a lowered one).
void WalkSome(Store& s, const std::vector<TreeFile>& tree, size_t budget,
              std::optional<size_t> stop_after, bool ask_mark = true) {
  const bool marking = ask_mark && s.BeginWalk("/t");
  std::set<std::string> met;
  size_t done = 0;
  for (const TreeFile& f : tree) {
    if (stop_after && done++ >= *stop_after) break;
    met.insert(f.path);
    const FileOrigin* was = s.Origin(f.path);
    const FileStamp stamp{1, 2, f.version, 4, 5};
    std::vector<Store::Evicted> evicted;
    const size_t before = s.Bytes();
    const FileOrigin now{f.path, stamp, nullptr, std::nullopt};
    Kept kept = Kept::kGone;
    if (was != nullptr && was->stamp && *was->stamp == stamp)
      kept = s.Keep(f.path, budget, &evicted);
    if (kept == Kept::kGone && !s.LeaveOut(f.path, now, 1 << 30, budget, &evicted)) {
      s.StoreWalked(f.path, f.path.size(), Records(f.names), now, budget, &evicted);
    }
    EXPECT_LE(s.Bytes(), std::max(budget, before)) << f.path;
  }
  if (marking) s.EndWalk();
  if (stop_after) return;
  std::vector<Store::Candidate> unmet =
      s.Unmet("/t", [&](const std::string& p) { return met.count(p) > 0; });
  for (Store::Candidate& c : unmet) c.gone = true;
  s.DropGone(unmet);
}

std::map<std::string, std::vector<std::string>> PairsOf(Store& s) {
  std::map<std::string, std::vector<std::string>> out;
  s.ForEachName([&](const std::string& name, const std::vector<Store::Pair>& pairs) {
    for (const Store::Pair& p : pairs) out[name].push_back(p.file());
  });
  std::erase_if(out, [](const auto& n) { return n.second.empty(); });
  return out;
}

// Histories with walks cut short, files stored and removed by the caller
// between walks (as read from disk), a second walk while one marks, and
// the files a walk is sure it would leave out not read: the next whole
// walk leaves the index a fresh walk leaves.
TEST(IndexStore, AfterWalksCutShortCallersStoresAndASecondWalkAWholeWalkIsAFreshWalk) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t compared = 0;
  for (int history = 0; history < test::Rounds(300); ++history) {
    std::vector<TreeFile> tree;
    uint64_t version = 0;
    auto content = [&](TreeFile& f) {
      f.names.clear();
      const size_t own = std::vector<size_t>{0, 1, 3, 10, 40, 120}[pick(6)];
      for (size_t i = 0; i < own; ++i) f.names.push_back(f.path + "_" + std::to_string(pick(400)));
      for (size_t i = pick(4); i > 0; --i) f.names.push_back("shared" + std::to_string(pick(6)));
      f.version = ++version;
    };
    for (int i = 0; i < 10; ++i) {
      TreeFile f{"/t/f" + std::to_string(i), {}, 0};
      content(f);
      tree.push_back(std::move(f));
    }
    Store s;
    size_t budget = 40000;
    std::vector<std::string> steps;
    for (int step = 0; step < 60; ++step) {
      const size_t what = pick(12);
      steps.push_back(std::to_string(what));
      switch (what) {
        case 0:
        case 1:
          if (!tree.empty()) content(tree[pick(tree.size())]);
          break;
        case 2: {
          TreeFile f{"/t/n" + std::to_string(step), {}, 0};
          content(f);
          tree.insert(tree.begin() + static_cast<std::ptrdiff_t>(pick(tree.size() + 1)), f);
          break;
        }
        case 3:
          if (!tree.empty())
            tree.erase(tree.begin() + static_cast<std::ptrdiff_t>(pick(tree.size())));
          break;
        case 4:
          budget =
              std::vector<size_t>{300, 3000, 8000, 15000, 22000, 30000, 60000, 200000}[pick(8)];
          if (pick(2) == 0) {  // and every file rewritten (another branch checked out)
            for (TreeFile& f : tree) content(f);
          }
          break;
        case 5:  // cut short
          WalkSome(s, tree, budget, pick(tree.size() + 1));
          break;
        case 6:
          if (!tree.empty()) {  // the caller stores a file as read from disk
            const TreeFile& f = tree[pick(tree.size())];
            const size_t before = s.Bytes();
            s.Store(f.path, f.path.size(), Records(f.names),
                    FileOrigin{f.path, FileStamp{1, 2, f.version, 4, 5}, nullptr, std::nullopt},
                    budget);
            EXPECT_LE(s.Bytes(), std::max(budget, before));
          }
          break;
        case 7:
          if (!tree.empty()) s.Remove(tree[pick(tree.size())].path);
          break;
        case 8: {  // a second walk while the first one's marks stand
          const bool marking = s.BeginWalk("/t");
          WalkSome(s, tree, budget, pick(tree.size() + 1), false);
          if (marking) s.EndWalk();
          break;
        }
        case 10:
          if (!tree.empty()) {  // the caller stores a file from disk while a walk marks
            const bool marking = s.BeginWalk("/t");
            WalkSome(s, tree, budget, pick(tree.size() + 1), false);
            const TreeFile& f = tree[pick(tree.size())];
            const size_t before = s.Bytes();
            s.Store(f.path, f.path.size(), Records(f.names),
                    FileOrigin{f.path, FileStamp{1, 2, f.version, 4, 5}, nullptr, std::nullopt},
                    budget);
            EXPECT_LE(s.Bytes(), std::max(budget, before));
            if (marking) s.EndWalk();
          }
          break;
        case 9:
          if (!tree.empty()) {  // the caller stores a file's content it holds (not read)
            const TreeFile& f = tree[pick(tree.size())];
            FileOrigin given{f.path, std::nullopt, nullptr, std::nullopt};
            given.given = true;
            s.Store(f.path, f.path.size(), Records(Names(step, 1 + pick(30), "U")), given, budget);
          }
          break;
        default:
          break;
      }
      const size_t before = s.Bytes();
      WalkSome(s, tree, budget, std::nullopt);
      Store fresh;
      WalkSome(fresh, tree, budget, std::nullopt);
      ++compared;
      ASSERT_EQ(PairsOf(s), PairsOf(fresh)) << history << "/" << step;
      ASSERT_EQ(s.file_count(), fresh.file_count()) << history << "/" << step;
      ASSERT_EQ(s.SettledHeld(), fresh.SettledHeld()) << history << "/" << step;
      // Names of files found gone stay known until a store needs their room.
      ASSERT_LE(s.Bytes(), std::max(budget, before)) << history << "/" << step;
    }
  }
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace quillon::symbols
