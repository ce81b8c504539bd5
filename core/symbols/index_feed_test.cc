#include "core/symbols/index_feed.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/symbols/index_store.h"
#include "core/symbols/source_file.h"
#include "core/testing/scratch_dir.h"
#include "core/testing/string_keys.h"

namespace quillon::symbols {
namespace {

using Entries = IndexStore<test::StringKeys, int>;

// Stands for a parser: only its address is compared.
const FeedRoute& Route() {
  static const FeedRoute* route = new FeedRoute{std::make_shared<int>(0), Family::kPython};
  return *route;
}

// An index over real files whose every line is a constant's name, kept in
// an IndexStore as the module keeps it; counts what it is asked to read.
class FakeIndex final : public FeedSink {
 public:
  FileDefinitions Extract(const std::string& path, int /*tag*/,
                          const std::function<bool()>& may_start) override {
    FileDefinitions out;
    if (!may_start()) {
      out.skipped = true;
      return out;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++extracted_[path];
    const SourceRead read = ReadSource(path, 1 << 20);
    out.stamp = read.stamp;
    std::istringstream lines(read.bytes);
    std::string name;
    for (uint32_t line = 1; std::getline(lines, name); ++line) {
      Definition d;
      d.name = name;
      d.kind = "constant";
      d.line = d.end_line = line;
      d.signature = name + " = 0";
      d.node_type = "assignment";
      out.definitions.push_back(std::move(d));
    }
    return out;
  }
  bool MayStart() override { return true; }
  bool MayBeLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    return store.MayBeLeftOut(now, max_file_bytes, budget);
  }
  Result<bool> StillLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    return store.LeaveOut(now.path, now, max_file_bytes, budget, &evicted_);
  }
  Result<Kept> Keep(const FileDefinitions& f) override {
    const FileOrigin* origin = store.Origin(f.path);
    if (origin == nullptr || origin->stamp != f.stamp) return Kept::kGone;
    return store.Keep(f.path, budget, &evicted_);
  }
  Result<bool> Store(const FileDefinitions& f,
                     std::shared_ptr<const PackedDefinitions> packed) override {
    std::vector<Entries::Record> records;
    for (uint32_t i = 0; i < packed->size(); ++i) records.push_back(Entries::Record{packed, i, 0});
    return store.StoreWalked(f.path, f.path.size(), std::move(records),
                             FileOrigin{f.path, f.stamp, Route().grammar, Route().family}, budget,
                             &evicted_);
  }
  std::vector<std::string> TakeEvicted() override {
    std::vector<std::string> out;
    for (Entries::Evicted& e : evicted_) out.push_back(e.path);
    evicted_.clear();
    return out;
  }

  // One walk over `paths`: how often each was read, and what the feed said.
  struct Walked {
    std::map<std::string, int> extracted;
    size_t left_out = 0;
    bool budget_reached = false;
  };
  Walked Walk(const std::vector<std::string>& paths) {
    extracted_.clear();
    // The walk's root: the folder of the files.
    const bool marking = store.BeginWalk(paths.front().substr(0, paths.front().rfind('/')));
    Walked w;
    {
      IndexFeed feed(this, store.Snapshots(), 1 << 20);
      for (const std::string& p : paths) EXPECT_TRUE(feed.HandOver(p, 0, Route()).ok()) << p;
      EXPECT_TRUE(feed.Finish().ok());
      w = Walked{extracted_, feed.left_out(), feed.budget_reached()};
    }
    if (marking) store.EndWalk();
    return w;
  }

  Entries store;
  size_t budget = 256 * 1024;

 private:
  std::mutex mu_;
  std::map<std::string, int> extracted_;
  std::vector<Entries::Evicted> evicted_;
};

std::string Constants(const std::string& stem, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += stem + std::to_string(i) + "\n";
  return out;
}

// A file that did not fit is not read again while it would not fit again:
// a generated file past the budget used to be parsed on every walk, taking
// the walk's time from the project's own files after it. It is read again
// at its turn once what stands before it changed, the file changed or the
// budget grew, and stored once it fits.
TEST(IndexFeed, AFileLeftOutForTheBudgetIsReadAgainOnlyOnceItMightFit) {
  test::ScratchDir d;
  d.Write("app.py", "user_main\n");
  d.Write("lib.py", Constants("L", 400));
  d.Write("gen.py", Constants("G", 400));
  const std::string gen = d.Sub("gen.py"), app = d.Sub("app.py"), lib = d.Sub("lib.py");
  const std::vector<std::string> paths = {app, lib, gen};
  using Reads = std::map<std::string, int>;
  // A budget halfway between the index of the first two and of all three.
  size_t two = 0, three = 0;
  {
    FakeIndex probe;
    probe.budget = 64 << 20;
    probe.Walk({app, lib});
    two = probe.store.Bytes();
    probe.Walk(paths);
    three = probe.store.Bytes();
  }
  FakeIndex index;
  index.budget = (two + three) / 2;

  FakeIndex::Walked w = index.Walk(paths);
  EXPECT_EQ(w.extracted, (Reads{{gen, 1}, {app, 1}, {lib, 1}}));
  EXPECT_EQ(w.left_out, 1u);
  EXPECT_TRUE(w.budget_reached);
  EXPECT_EQ(index.store.file_count(), 2u);
  EXPECT_EQ(index.store.left_out().size(), 1u);

  // Nothing changed: nothing is read, and the file is still left out.
  for (int again = 0; again < 3; ++again) {
    w = index.Walk(paths);
    EXPECT_EQ(w.extracted, Reads{}) << again;
    EXPECT_EQ(w.left_out, 1u) << again;
    EXPECT_TRUE(w.budget_reached) << again;
    EXPECT_EQ(index.store.left_out().size(), 1u) << again;
  }

  // A file before it grew: it is read at its turn (its entry alone would
  // fit in the room left) and left out again; then left alone again, also
  // under a budget lowered.
  d.Write("lib.py", Constants("L", 420));
  w = index.Walk(paths);
  EXPECT_EQ(w.extracted, (Reads{{lib, 1}, {gen, 1}}));
  EXPECT_EQ(w.left_out, 1u);
  EXPECT_EQ(index.Walk(paths).extracted, Reads{});
  index.budget -= 1;
  EXPECT_EQ(index.Walk(paths).extracted, Reads{});

  // The file changed: read again.
  d.Write("gen.py", Constants("H", 400));
  w = index.Walk(paths);
  EXPECT_EQ(w.extracted, (Reads{{gen, 1}}));
  EXPECT_EQ(w.left_out, 1u);

  // The file before it gone: read, stored, and forgotten as left out.
  index.store.Remove(lib);
  w = index.Walk({app, gen});
  EXPECT_EQ(w.extracted, (Reads{{gen, 1}}));
  EXPECT_EQ(w.left_out, 0u);
  EXPECT_FALSE(w.budget_reached);
  EXPECT_EQ(index.store.left_out().size(), 0u);
  EXPECT_EQ(index.store.Find("H399").size(), 1u);
}

// The files remembered as left out stay within their own budget, one
// entry per path; a removal forgets the path.
TEST(IndexFeed, TheLeftOutFilesAreBoundedAndOnePerPath) {
  Entries s;
  const std::string name(100, 'n');
  FileOrigin origin{"", FileStamp{1, 2, 3, 4, 5}, Route().grammar, Family::kPython};
  size_t refused = 0;
  for (int i = 0; i < 20000; ++i) {
    origin.path = "/p/" + std::to_string(i % 10000) + name;
    std::vector<Entries::Record> none;
    // A budget no store fits (the entry alone is larger).
    refused += !s.Store(origin.path, origin.path.size(), std::move(none), origin, 16);
  }
  EXPECT_EQ(refused, 20000u);
  EXPECT_LE(s.left_out().bytes(), LeftOutFiles::kBudgetBytes);
  EXPECT_GT(s.left_out().size(), 1000u);
  EXPECT_LT(s.left_out().size(), 10000u);
  origin.path = "/p/0" + name;
  EXPECT_TRUE(s.MayBeLeftOut(origin, 1 << 20, 16));
  EXPECT_FALSE(s.MayBeLeftOut(origin, 1 << 20, 1 << 20));
  const size_t before = s.left_out().size();
  s.ForgetLeftOut(origin.path);
  EXPECT_EQ(s.left_out().size(), before - 1);
  // Forgotten: only the least an entry takes tells, here as before.
  EXPECT_TRUE(s.MayBeLeftOut(origin, 1 << 20, 16));
  EXPECT_FALSE(s.MayBeLeftOut(origin, 1 << 20, 4096));
}

}  // namespace
}  // namespace quillon::symbols
