#include "core/symbols/index_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
    if (before_start) before_start(path);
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
  // The feed's threads ask this while the walk's thread stores: the store
  // is locked as the module locks its table.
  bool MayBeLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    std::lock_guard<std::mutex> lock(store_mu);
    return store.MayBeLeftOut(now, max_file_bytes, budget);
  }
  Result<bool> StillLeftOut(const FileOrigin& now, size_t max_file_bytes) override {
    if (before_turn) before_turn(now.path);
    std::lock_guard<std::mutex> lock(store_mu);
    return store.LeaveOut(now.path, now, max_file_bytes, budget, &evicted_);
  }
  Result<Kept> Keep(const FileDefinitions& f) override {
    std::lock_guard<std::mutex> lock(store_mu);
    const FileOrigin* origin = store.Origin(f.path);
    if (origin == nullptr || origin->stamp != f.stamp) return Kept::kGone;
    return store.Keep(f.path, budget, &evicted_);
  }
  Result<bool> Store(const FileDefinitions& f,
                     std::shared_ptr<const PackedDefinitions> packed) override {
    std::vector<Entries::Record> records;
    for (uint32_t i = 0; i < packed->size(); ++i) records.push_back(Entries::Record{packed, i, 0});
    bool stored = false;
    {
      std::lock_guard<std::mutex> lock(store_mu);
      stored = store.StoreWalked(f.path, f.path.size(), std::move(records),
                                 FileOrigin{f.path, f.stamp, Route().grammar, Route().family},
                                 budget, &evicted_);
    }
    if (after_store) after_store(f.path);
    return stored;
  }
  int extracted(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extracted_.find(path);
    return it == extracted_.end() ? 0 : it->second;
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
  std::mutex store_mu;  // store, while a feed's threads may ask about it
  size_t budget = 256 * 1024;
  // Called on a feed's thread before a file is started, on the walk's
  // thread once a file was judged for storing, and at the turn of a file
  // not read ahead of it (before it is judged).
  std::function<void(const std::string&)> before_start, after_store, before_turn;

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

// Whether `ready` comes true within a while (it should at once; the bound
// only keeps a broken feed from hanging the tests).
bool WaitFor(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), ready);
}

// app.py, a large fill.py and a small late.py, and a budget with room for
// the first two, not for the least any entry for late.py takes.
struct LateFile {
  std::string app, fill, late;
  size_t budget = 0;
};
LateFile WriteLateFile(test::ScratchDir& d) {
  d.Write("app.py", "user_main\n");
  d.Write("fill.py", Constants("F", 300));
  d.Write("late.py", "late_name\n");
  LateFile f{d.Sub("app.py"), d.Sub("fill.py"), d.Sub("late.py")};
  FakeIndex probe;
  probe.budget = 64 << 20;
  probe.Walk({f.app, f.fill});
  f.budget = probe.store.SettledHeld() + Entries::EntryFloor(f.late) / 2;
  return f;
}

// What a walk of app.py, fill.py and late.py gave: fill.py is parsed only
// once late.py was handed over (so late.py found room then), and late.py
// is started only once fill.py was stored. `index.before_turn` may be set
// by the caller.
struct LateWalk {
  bool waited = true;
  size_t left_out = 0;
};
LateWalk WalkLateFile(FakeIndex& index, test::ScratchDir& d, const LateFile& f) {
  LateWalk out;
  std::mutex mu;
  std::condition_variable cv;
  bool late_handed = false, fill_stored = false;
  index.before_start = [&](const std::string& path) {
    if (path == f.fill) out.waited &= WaitFor(mu, cv, [&] { return late_handed; });
    if (path == f.late) out.waited &= WaitFor(mu, cv, [&] { return fill_stored; });
  };
  index.after_store = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    fill_stored |= path == f.fill;
    cv.notify_all();
  };
  const bool marking = index.store.BeginWalk(d.path());
  {
    IndexFeed feed(&index, index.store.Snapshots(), 1 << 20);
    for (const std::string& p : {f.app, f.fill, f.late}) {
      EXPECT_TRUE(feed.HandOver(p, 0, Route()).ok());
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      late_handed = true;
      cv.notify_all();
    }
    EXPECT_TRUE(feed.Finish().ok());
    out.left_out = feed.left_out();
  }
  if (marking) index.store.EndWalk();
  // The hooks name this call's locals.
  index.before_start = nullptr;
  index.after_store = nullptr;
  return out;
}

// A file handed over while there was room, whose thread starts it only
// after the files before it left less room than any entry takes, is not
// read: its turn leaves it out (threads take files well ahead of their
// turn, the largest first, and every file after the one that filled the
// index used to be parsed and then refused).
TEST(IndexFeed, AFileLeftWithoutRoomByTheTimeItStartsIsNotRead) {
  test::ScratchDir d;
  const LateFile files = WriteLateFile(d);
  FakeIndex index;
  index.budget = files.budget;
  const LateWalk walk = WalkLateFile(index, d, files);
  EXPECT_TRUE(walk.waited);
  EXPECT_EQ(walk.left_out, 1u);
  EXPECT_EQ(index.extracted(files.late), 0);
  EXPECT_EQ(index.extracted(files.fill), 1);
  EXPECT_EQ(index.store.file_count(), 2u);
  EXPECT_TRUE(index.store.Find("late_name").empty());
}
// The same file, not read by its thread for want of room, whose turn
// comes after another caller removed an entry (room enough again): it is
// read at its turn and stored, as a fresh walk of the files then there
// stores it.
TEST(IndexFeed, AFileNotStartedForWantOfRoomIsReadAtItsTurnWhenRoomWasFreed) {
  test::ScratchDir d;
  const LateFile files = WriteLateFile(d);
  FakeIndex index;
  index.budget = files.budget;
  bool removed = false;
  // Another caller removes app.py's entry before late.py's turn.
  index.before_turn = [&](const std::string& path) {
    if (path != files.late) return;
    std::lock_guard<std::mutex> lock(index.store_mu);
    index.store.Remove(files.app);
    removed = true;
  };
  const LateWalk walk = WalkLateFile(index, d, files);
  EXPECT_TRUE(walk.waited);
  EXPECT_TRUE(removed);
  EXPECT_EQ(walk.left_out, 0u);
  EXPECT_EQ(index.extracted(files.late), 1);
  EXPECT_EQ(index.store.file_count(), 2u);
  EXPECT_EQ(index.store.Find("late_name").size(), 1u);
  EXPECT_EQ(index.store.Find("F0").size(), 1u);
}
// Rewrites larger and smaller, additions, removals and budgets raised and
// lowered, in random order (seeded), while the feed's threads start each
// file after a random pause (so that some find the room gone that was
// there when the file was handed over, and the threads turn to walk order
// once a file is left out): after each walk the index holds the files a
// fresh index walking the same files stores, and the walk says the same.
TEST(IndexFeed, AnyHistoryWithThreadsStartingLateGivesWhatAFreshWalkGives) {
  constexpr int kFiles = 40;
  for (unsigned seed = 0; seed < 4; ++seed) {
    std::mt19937 rng(seed);
    test::ScratchDir d;
    std::vector<std::string> names, paths;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back("m" + std::to_string(100 + i) + ".py");
      paths.push_back(d.Sub(names.back()));
    }
    std::vector<bool> present(kFiles, false);
    time_t mtime = 1600000000;
    int serial = 0;
    auto rewrite = [&](int i) {
      d.Write(names[i],
              Constants("c" + std::to_string(serial++) + "_", 1 + static_cast<int>(rng() % 60)));
      // A time of its own: a rewrite is never taken for the file as it was.
      ++mtime;
      const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, paths[i].c_str(), times, 0), 0);
      present[i] = true;
    };
    for (int i = 0; i < kFiles; i += 2) rewrite(i);
    const size_t budgets[] = {8 << 10, 24 << 10, 48 << 10, 96 << 10, 160 << 10, 1 << 22};
    FakeIndex index;
    index.budget = budgets[2];
    std::mutex pause_mu;
    std::mt19937 pauses(seed + 100);
    index.before_start = [&](const std::string&) {
      unsigned us = 0;
      {
        std::lock_guard<std::mutex> lock(pause_mu);
        us = pauses() % 400;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    };
    for (int step = 0; step < 25; ++step) {
      const unsigned what = rng() % 5;
      const int i = static_cast<int>(rng() % kFiles);
      if (what <= 1) {
        rewrite(i);
      } else if (what == 2 && present[i]) {
        std::filesystem::remove(paths[i]);
        present[i] = false;
      } else if (what == 3) {
        index.budget = budgets[rng() % 6];
      }
      std::vector<std::string> walked;
      for (int k = 0; k < kFiles; ++k)
        if (present[k]) walked.push_back(paths[k]);
      if (walked.empty()) continue;
      const FakeIndex::Walked w = index.Walk(walked);
      // As the module drops the entries of files a walk found gone.
      for (int k = 0; k < kFiles; ++k)
        if (!present[k]) index.store.Remove(paths[k]);
      FakeIndex fresh;
      fresh.budget = index.budget;
      const FakeIndex::Walked f = fresh.Walk(walked);
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      EXPECT_EQ(w.left_out, f.left_out) << at;
      EXPECT_EQ(w.budget_reached, f.budget_reached) << at;
      EXPECT_EQ(index.store.file_count(), fresh.store.file_count()) << at;
      EXPECT_EQ(index.store.SettledHeld(), fresh.store.SettledHeld()) << at;
      for (const std::string& p : walked) {
        const auto* mine = index.store.RecordsOf(p);
        const auto* theirs = fresh.store.RecordsOf(p);
        ASSERT_EQ(mine != nullptr, theirs != nullptr) << at << " " << p;
        if (mine != nullptr) {
          EXPECT_EQ(mine->size(), theirs->size()) << at << " " << p;
        }
      }
    }
  }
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
