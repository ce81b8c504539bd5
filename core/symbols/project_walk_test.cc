#include "core/symbols/project_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/testing/scratch_dir.h"

namespace quillon::symbols {
namespace {

// A scratch tree of one-line files.
class TempTree {
 public:
  const std::string& root() const { return dir_.path(); }
  void File(const std::string& rel) {
    dir_.MakeDir(std::filesystem::path(rel).parent_path().string());
    dir_.Write(rel, "x\n");
  }

 private:
  test::ScratchDir dir_;
};

// Records what the walk hands over; skips folders named "skip" and hands
// over names ending in ".src".
class Recorder : public WalkVisitor {
 public:
  size_t limit = 1000;
  std::vector<std::string> handed;
  int limit_tests = 0;

  Result<bool> LimitReached(size_t count) override {
    ++limit_tests;
    return count >= limit;
  }
  Status Filter(std::vector<std::string>* dirnames, const std::vector<std::string>& filenames,
                std::vector<int>* tags) override {
    std::erase(*dirnames, "skip");
    for (const std::string& f : filenames) {
      tags->push_back(f.size() > 4 && f.substr(f.size() - 4) == ".src" ? 0 : -1);
    }
    return Status::OK();
  }
  Status HandOver(const std::string& path, int) override {
    handed.push_back(path);
    return Status::OK();
  }
};

TEST(ProjectWalk, TopDownDepthFirstWithPruningAndLinksNotEntered) {
  TempTree t;
  t.File("a.src");
  t.File("one/b.src");
  t.File("one/two/c.src");
  t.File("one/skip/d.src");
  t.File("skip/e.src");
  t.File("notes.txt");
  ASSERT_EQ(symlink((t.root() + "/one").c_str(), (t.root() + "/link").c_str()), 0);
  Recorder r;
  Result<size_t> n = WalkProject(t.root(), &r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  const std::set<std::string> got(r.handed.begin(), r.handed.end());
  EXPECT_EQ(got, (std::set<std::string>{t.root() + "/a.src", t.root() + "/one/b.src",
                                        t.root() + "/one/two/c.src"}));
  // A folder's files come before anything below it.
  EXPECT_LT(std::find(r.handed.begin(), r.handed.end(), t.root() + "/one/b.src"),
            std::find(r.handed.begin(), r.handed.end(), t.root() + "/one/two/c.src"));
}

TEST(ProjectWalk, FileLinksThatLeadOutsideTheTreeAreLeftOut) {
  TempTree outside;
  outside.File("secret.src");
  TempTree t;
  t.File("a.src");
  t.File("sub/b.src");
  const std::string root = t.root();
  ASSERT_EQ(symlink((outside.root() + "/secret.src").c_str(), (root + "/escape.src").c_str()), 0);
  ASSERT_EQ(symlink("../../../../../../../../../../../etc/passwd.src", (root + "/up.src").c_str()),
            0);
  ASSERT_EQ(symlink("/etc/missing.src", (root + "/dangling-out.src").c_str()), 0);
  ASSERT_EQ(symlink("sub/b.src", (root + "/alias.src").c_str()), 0);
  ASSERT_EQ(symlink("missing.src", (root + "/dangling-in.src").c_str()), 0);
  ASSERT_EQ(symlink("../a.src", (root + "/sub/parent.src").c_str()), 0);
  // A link to a file that links out again leads outside.
  ASSERT_EQ(symlink("escape.src", (root + "/twice.src").c_str()), 0);
  // Link loops lead nowhere, as a dangling link does: handed over (read,
  // they are unreadable), however long the loop.
  ASSERT_EQ(symlink("loop.src", (root + "/loop.src").c_str()), 0);
  ASSERT_EQ(symlink("pong.src", (root + "/ping.src").c_str()), 0);
  ASSERT_EQ(symlink("sub/../ping.src", (root + "/pong.src").c_str()), 0);
  Recorder r;
  Result<size_t> n = WalkProject(root, &r);
  ASSERT_TRUE(n.ok());
  const std::set<std::string> got(r.handed.begin(), r.handed.end());
  EXPECT_EQ(got,
            (std::set<std::string>{root + "/a.src", root + "/sub/b.src", root + "/alias.src",
                                   root + "/dangling-in.src", root + "/sub/parent.src",
                                   root + "/loop.src", root + "/ping.src", root + "/pong.src"}));
  EXPECT_EQ(*n, got.size());
  // Walked through a link to the tree, the tree is the same.
  ASSERT_EQ(symlink(root.c_str(), (outside.root() + "/to-tree").c_str()), 0);
  Recorder through;
  EXPECT_EQ(*WalkProject(outside.root() + "/to-tree", &through), got.size());
}

TEST(ProjectWalk, LimitsAreTestedBeforeEveryFolderAndFile) {
  TempTree t;
  for (int i = 0; i < 5; ++i) t.File("f" + std::to_string(i) + ".src");
  t.File("sub/g.src");
  Recorder r;
  r.limit = 2;
  Result<size_t> n = WalkProject(t.root(), &r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  Recorder none;
  none.limit = 0;
  EXPECT_EQ(*WalkProject(t.root(), &none), 0u);
  EXPECT_EQ(none.limit_tests, 1);  // the root was listed, then the walk ended
}

TEST(ProjectWalk, MissingRootsAndTrailingSlashes) {
  Recorder r;
  EXPECT_EQ(*WalkProject("/nonexistent/quillon/root", &r), 0u);
  EXPECT_EQ(r.limit_tests, 0);
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(OrderedExtractor, CommitsInSubmissionOrderWhateverTheFinishingOrder) {
  std::vector<std::string> committed;
  std::thread::id committer;
  OrderedExtractor x(
      4, 8,
      [](const std::string& path, int tag) {
        std::mt19937 rng(static_cast<unsigned>(tag));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        FileDefinitions f;
        f.path = path;
        f.tag = tag;
        return f;
      },
      [&](std::vector<FileDefinitions>& batch) {
        committer = std::this_thread::get_id();
        for (auto& f : batch) committed.push_back(f.path);
        return Status::OK();
      });
  std::vector<std::string> submitted;
  for (int i = 0; i < 100; ++i) {
    submitted.push_back("f" + std::to_string(i));
    ASSERT_TRUE(x.Submit(submitted.back(), i).ok());
  }
  ASSERT_TRUE(x.Finish().ok());
  EXPECT_EQ(committed, submitted);
  EXPECT_EQ(committer, std::this_thread::get_id());
}

TEST(OrderedExtractor, AFailedCommitStopsEverything) {
  // How many results the one failed batch holds depends on timing; that no
  // batch is committed after it does not.
  std::atomic<int> commit_calls{0};
  OrderedExtractor x(
      2, 2,
      [](const std::string& p, int t) {
        FileDefinitions f;
        f.path = p;
        f.tag = t;
        return f;
      },
      [&](std::vector<FileDefinitions>& batch) {
        ++commit_calls;
        EXPECT_FALSE(batch.empty());
        return Status::Error("table refused");
      });
  Status s;
  for (int i = 0; i < 20 && s.ok(); ++i) s = x.Submit("f", i);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(x.Finish().message(), "table refused");
  EXPECT_EQ(commit_calls.load(), 1);
}

// A work function whose file "slow" finishes only once `others` other
// files have (or after 5 s); the others finish at once.
struct SlowHead {
  explicit SlowHead(int others_count) : others(others_count) {}
  OrderedExtractor::Work Work() {
    return [this](const std::string& p, int) {
      std::unique_lock<std::mutex> lock(mu);
      if (p == "slow") {
        saw_all_others =
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return others_done == others; });
        slow_done = true;
      } else {
        ++others_done;
      }
      cv.notify_all();
      FileDefinitions f;
      f.path = p;
      return f;
    };
  }
  bool WaitForSlow() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return slow_done; });
  }
  const int others;
  std::mutex mu;
  std::condition_variable cv;
  int others_done = 0;
  bool slow_done = false;
  bool saw_all_others = false;
};

// A slow file at the head of the walk holds only its own thread: the files
// behind it are parsed meanwhile (their results wait for it), rather than
// the walk stopping at the window until the slow one is done.
TEST(OrderedExtractor, ASlowFileHoldsUpOnlyItsOwnThread) {
  SlowHead slow(12);
  std::vector<std::string> committed;
  OrderedExtractor x(2, 3, slow.Work(), [&](std::vector<FileDefinitions>& batch) {
    for (const FileDefinitions& f : batch) committed.push_back(f.path);
    return Status::OK();
  });
  std::vector<std::string> expected{"slow"};
  ASSERT_TRUE(x.Submit("slow", 0).ok());
  for (int i = 0; i < 12; ++i) {
    expected.push_back("f" + std::to_string(i));
    ASSERT_TRUE(x.Submit(expected.back(), i + 1).ok());
  }
  ASSERT_TRUE(x.Finish().ok());
  EXPECT_TRUE(slow.saw_all_others);
  EXPECT_EQ(committed, expected);
}

// While the submitting thread waits for results, it is called back now
// and then: the file here finishes only once it has been, three times.
TEST(OrderedExtractor, TheWaitingThreadIsCalledBackMeanwhile) {
  std::mutex mu;
  std::condition_variable cv;
  int idles = 0;
  bool other_thread = false;
  const std::thread::id submitter = std::this_thread::get_id();
  OrderedExtractor x(
      2, 2,
      [&](const std::string& path, int) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return idles >= 3; });
        FileDefinitions f;
        f.path = path;
        return f;
      },
      [](std::vector<FileDefinitions>&) { return Status::OK(); });
  x.SetIdle(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        other_thread |= std::this_thread::get_id() != submitter;
        ++idles;
        cv.notify_all();
      },
      std::chrono::milliseconds(1));
  ASSERT_TRUE(x.Submit("a", 0).ok());
  ASSERT_TRUE(x.Submit("b", 0).ok());
  ASSERT_TRUE(x.Submit("c", 0).ok());  // the window is full: waits, called back
  ASSERT_TRUE(x.Finish().ok());
  EXPECT_GE(idles, 3);
  EXPECT_FALSE(other_thread);
}

// When a slow file at the head ends, the many results behind it are
// committed a slice per hand-over, not in one long commit while the
// threads run out of files.
TEST(OrderedExtractor, ResultsHeldBehindASlowFileAreCommittedInSlices) {
  SlowHead slow(30);
  bool finishing = false;
  size_t largest_batch = 0;
  std::vector<std::string> committed;
  OrderedExtractor x(2, 4, slow.Work(), [&](std::vector<FileDefinitions>& batch) {
    if (!finishing) largest_batch = std::max(largest_batch, batch.size());
    for (const FileDefinitions& f : batch) committed.push_back(f.path);
    return Status::OK();
  });
  std::vector<std::string> expected{"slow"};
  ASSERT_TRUE(x.Submit("slow", 0).ok());
  for (int i = 0; i < 30; ++i) {
    expected.push_back("f" + std::to_string(i));
    ASSERT_TRUE(x.Submit(expected.back(), i + 1).ok());
  }
  ASSERT_TRUE(slow.WaitForSlow());
  // Hand more files over until its result has landed and been committed.
  for (int i = 30; i < 2000 && committed.empty(); ++i) {
    expected.push_back("f" + std::to_string(i));
    ASSERT_TRUE(x.Submit(expected.back(), i + 1).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finishing = true;
  ASSERT_TRUE(x.Finish().ok());
  EXPECT_EQ(committed, expected);
  EXPECT_GT(largest_batch, 0u);
  EXPECT_LE(largest_batch, 16u);
}

// The order one thread starts files in: the heaviest waiting one first;
// the earliest once told to (TakeInOrder), or once the results waiting to
// be committed weigh more than the cap set. The first file holds the thread
// until every other one is waiting.
enum class Order { kHeaviest, kTakeInOrder, kCapped };

std::vector<std::string> StartOrder(Order order) {
  std::mutex mu;
  std::condition_variable cv;
  bool all_handed = false;
  std::vector<std::string> started;
  auto wait = [&](std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    return cv.wait_for(lock, std::chrono::seconds(30), ready);
  };
  OrderedExtractor x(
      1, 64,
      [&](const std::string& path, int) {
        std::unique_lock<std::mutex> lock(mu);
        started.push_back(path);
        cv.notify_all();
        if (path == "first") wait(lock, [&] { return all_handed; });
        FileDefinitions f;
        f.path = path;
        return f;
      },
      [](std::vector<FileDefinitions>&) { return Status::OK(); });
  EXPECT_TRUE(x.Submit("first", 0, 1).ok());
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(wait(lock, [&] { return !started.empty(); }));
  }
  for (const uint64_t weight : {3, 9, 1, 7, 5})
    EXPECT_TRUE(x.Submit("w" + std::to_string(weight), 0, weight).ok());
  if (order == Order::kTakeInOrder) x.TakeInOrder();
  // "first", once done, waits to be committed: past a cap of nothing.
  if (order == Order::kCapped) x.SetHeldWeightCap(0);
  {
    std::unique_lock<std::mutex> lock(mu);
    all_handed = true;
    cv.notify_all();
    // Nothing is committed until every file has started.
    EXPECT_TRUE(wait(lock, [&] { return started.size() == 6; }));
  }
  EXPECT_TRUE(x.Finish().ok());
  return started;
}

TEST(OrderedExtractor, OneThreadStartsFilesInTheOrderAsked) {
  const std::vector<std::string> heaviest = {"first", "w9", "w7", "w5", "w3", "w1"};
  const std::vector<std::string> handed = {"first", "w3", "w9", "w1", "w7", "w5"};
  EXPECT_EQ(StartOrder(Order::kHeaviest), heaviest);
  EXPECT_EQ(StartOrder(Order::kTakeInOrder), handed);
  EXPECT_EQ(StartOrder(Order::kCapped), handed);
}

// Results that need no work (unchanged files) keep their place among the
// parsed ones, and a worker's exception becomes that file's failure rather
// than ending the process.
TEST(OrderedExtractor, DoneResultsKeepSubmissionOrderAndThrowingWorkFails) {
  std::vector<std::string> committed;
  std::vector<std::string> failed;
  OrderedExtractor x(
      3, 4,
      [](const std::string& p, int t) -> FileDefinitions {
        if (p == "boom") throw std::runtime_error("cannot parse");
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (t % 3)));
        FileDefinitions f;
        f.path = p;
        return f;
      },
      [&](std::vector<FileDefinitions>& batch) {
        for (const FileDefinitions& f : batch) {
          committed.push_back(f.path + (f.unchanged ? "=" : ""));
          if (!f.status.ok()) failed.push_back(f.path + ": " + f.status.message());
        }
        return Status::OK();
      });
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string name = i == 18 ? "boom" : "f" + std::to_string(i);
    if (i % 4 == 1) {
      FileDefinitions done;
      done.path = name;
      done.unchanged = true;
      ASSERT_TRUE(x.SubmitDone(std::move(done)).ok());
      expected.push_back(name + "=");
    } else {
      ASSERT_TRUE(x.Submit(name, i).ok());
      expected.push_back(name);
    }
  }
  ASSERT_TRUE(x.Finish().ok());
  EXPECT_EQ(committed, expected);
  EXPECT_EQ(failed, std::vector<std::string>{"boom: cannot parse"});
}

}  // namespace
}  // namespace quillon::symbols
