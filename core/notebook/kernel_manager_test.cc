#include "core/notebook/kernel_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

#include "core/notebook/repl_output.h"
#include "core/testing/fake_clock.h"

namespace quillon::notebook {
namespace {

// A kernel process held in memory. Its fields are public so tests set them directly; exit code,
// input, unread count and write results are read and changed under mu, because the manager's calls
// may come from another thread.
class FakeKernel : public KernelProcess {
 public:
  int pid() const override { return 4242; }
  // Empty while the kernel runs; only Die and Shutdown set a code.
  std::optional<int> Poll() override {
    std::lock_guard<std::mutex> lock(mu);
    return code;
  }
  Status Interrupt() override {
    ++interrupts;
    return Status::OK();
  }
  // Counts every call so a test can check that a kernel was ended exactly once. A code that Die
  // set earlier is kept; otherwise a code is set, so that Poll reports the kernel as ended.
  void Shutdown(const Clock&, Millis) override {
    std::lock_guard<std::mutex> lock(mu);
    ++shutdowns;
    if (!code) code = -15;
  }
  // *written is text.size() on success or write_taken on failure, so a test can model a kernel
  // that took nothing of a cell or only part of it. The all-or-nothing flag is counted before the
  // error check, so attempted writes count too.
  Status Write(std::string_view text, Millis, bool whole_or_nothing, size_t* written) override {
    std::lock_guard<std::mutex> lock(mu);
    whole_or_nothing_writes += whole_or_nothing;
    *written = write_error.ok() ? text.size() : write_taken;
    if (!write_error.ok()) return write_error;
    input += text;
    // A probe (the marker writer made anew) is answered at once, as a
    // kernel whose end descriptor is intact answers it.
    if (answer_probes && queue && text.find("__main__.__dict__.pop(") != std::string_view::npos) {
      // A probe's own marker is the last one in its text, so rfind finds it, and exactly
      // kSentinelSize characters of it are queued as the end piece.
      const size_t at = text.rfind(kSentinelPrefix);
      queue->Push({Stream::kStderr, std::string(text.substr(at, kSentinelSize)), Piece::kCellEnd});
    }
    return Status::OK();
  }
  // Keeps the queue the manager made, so tests push output the way the kernel's readers would.
  // readers_fail throws the way a failed thread start does.
  void StartReaders(std::shared_ptr<OutputQueue> q) override {
    if (readers_fail) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    queue = q;
  }
  // nullopt means the kernel's reading is unknown; 0 means it has read everything written, which
  // is the state in which a missing end can count as lost; a positive count means input is still
  // pending.
  std::optional<size_t> UnreadInput() override {
    std::lock_guard<std::mutex> lock(mu);
    return unread;
  }
  // A fixed pair; the lost-end test looks for BuildEndProbe built from these same numbers.
  EndChannel end_channel() const override { return {1023, 4711}; }
  void Die(int exit_code) {
    std::lock_guard<std::mutex> lock(mu);
    code = exit_code;
  }
  // The end marker of the last cell written.
  std::string LastSentinel() {
    std::lock_guard<std::mutex> lock(mu);
    // Every marker starts with kSentinelPrefix and has kSentinelSize characters, so the last one
    // in the input is the one written most recently, whether it came from a cell or from a probe.
    const size_t at = input.rfind(kSentinelPrefix);
    return at == std::string::npos ? "" : input.substr(at, kSentinelSize);
  }
  // What the reader queues when a cell ends after printing `lines`.
  void Answer(std::initializer_list<OutputItem> lines) {
    // The lines come first, then the marker on stderr as a kCellEnd piece: the order in which a
    // real reader queues a finished cell.
    for (const OutputItem& item : lines) queue->Push(item);
    queue->Push({Stream::kStderr, LastSentinel(), Piece::kCellEnd});
  }
  void SetUnread(std::optional<size_t> bytes) {
    std::lock_guard<std::mutex> lock(mu);
    unread = bytes;
  }

  std::mutex mu;
  std::optional<int> code;
  int interrupts = 0;
  int shutdowns = 0;
  // A default Status is ok, so writes succeed until a test sets an error, and assigning Status()
  // turns the error off again.
  Status write_error;
  size_t write_taken = 0;  // of a failed write
  int whole_or_nothing_writes = 0;
  std::string input;
  std::shared_ptr<OutputQueue> queue;
  std::optional<size_t> unread;  // nothing: the kernel's reading is not known
  bool readers_fail = false;     // no thread can be made for its reader
  bool answer_probes = false;    // a probe's end comes at once
};

// Records every launch, failed ones included, and keeps each kernel it made in order: kernels[0]
// comes from the first Start and kernels[1] from the next Start or Restart. A non-empty fail_with
// makes Spawn return that text as its error and make no kernel.
class FakeSpawner : public Spawner {
 public:
  Result<std::shared_ptr<KernelProcess>> Spawn(const KernelLaunch& launch,
                                               const LogSink& log) override {
    std::lock_guard<std::mutex> lock(mu);
    launches.push_back(launch);
    if (!fail_with.empty()) return Status::Error(fail_with);
    auto kernel = std::make_shared<FakeKernel>();
    kernel->readers_fail = readers_fail;
    kernels.push_back(kernel);
    return std::shared_ptr<KernelProcess>(kernel);
  }
  std::mutex mu;
  std::string fail_with;
  bool readers_fail = false;
  std::vector<KernelLaunch> launches;
  std::vector<std::shared_ptr<FakeKernel>> kernels;
};

// True when `fd` becomes readable within `wait`.
bool ReadableWithin(int fd, Millis wait) {
  // poll reports 1 only when this one descriptor is ready. A negative fd is ignored by poll, so
  // for wake_fd() == -1 the call just waits out the time and returns false.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// The next frames of `run`, waiting between passes the way the server's
// loop does: on the wake descriptor, for at most what the pass asked.
// False once the stream has ended.
bool Next(CellRun& run, std::string* out) {
  // After kWait, whatever the wait returned is ignored; the next pass decides what has come.
  for (;;) {
    const CellStep step = run.Pass(out);
    if (step.kind == CellStep::Kind::kFrames) return true;
    if (step.kind == CellStep::Kind::kEnded) return false;
    ReadableWithin(run.wake_fd(), step.wait);
  }
}

// Runs the stream to kEnded and returns all of its frames, so a test compares the whole stream at
// once, done frame included.
std::string Drain(CellRun& run) {
  std::string all;
  while (Next(run, &all)) {
  }
  return all;
}

// Builds an expected frame through the same EventFrame the stream uses, so escaping matches.
std::string Frame(const char* type, const char* text) { return EventFrame(type, text); }

// Each test gets a fresh manager over the fake spawner and fake clock.
class KernelManagerTest : public ::testing::Test {
 protected:
  std::string StartOne(const std::string& cwd = "") {
    KernelLaunch launch;
    launch.cwd = cwd;
    // The cwd is passed both to Start and in the launch; CwdOf reports what Start was given.
    Result<std::string> id = manager_.Start(cwd, launch, [](const std::string&) {});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : "";
  }
  // Each cell gets a fresh random marker, so its end never matches an earlier cell's. A failed
  // Execute is recorded as a test failure and gives nullptr.
  std::shared_ptr<CellRun> Exec(const std::string& id, const std::string& code = "print(1)") {
    Result<std::shared_ptr<CellRun>> run =
        manager_.Execute(id, code, MakeSentinel(RandomHex8()), settings_);
    EXPECT_TRUE(run.ok()) << run.status().message();
    return run.ok() ? *run : nullptr;
  }
  // Tests that kill a kernel wait only 10 ms of real time for its reader's last lines.
  void SetUp() override { settings_.death_grace = Millis(10); }
  // Every look at the clock moves it on by its tick (SetTick), so
  // time-outs come without real waiting.
  test::FakeClock clock_;
  FakeSpawner spawner_;
  KernelManager manager_{spawner_, clock_};
  CellSettings settings_;
};

// A cell that ends normally closes with an empty stderr frame before the done frame; the
// expectations below all include it.
TEST_F(KernelManagerTest, StartRegistersTheReadyKernel) {
  const std::string id = StartOne("/ws/a");
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(manager_.IsAlive(id));
  EXPECT_EQ(*manager_.CwdOf(id), "/ws/a");
  std::shared_ptr<CellRun> run = Exec(id);
  spawner_.kernels[0]->Answer({{Stream::kStdout, "1\n"}});
  EXPECT_EQ(Drain(*run), Frame("stdout", "1\n") + Frame("stderr", "") + std::string(kDoneFrame));
}

// An idle pass returns at once and asks for a wait of 1 to 100 ms. A line pushed from another
// thread makes wake_fd readable, and the next pass consumes that wake-up as it sends the frame.
TEST_F(KernelManagerTest, APassNeverBlocksAndOutputWakesTheWaiter) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id);
  ASSERT_GE(run->wake_fd(), 0);
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  const CellStep idle = run->Pass(&out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, Millis(50));
  ASSERT_EQ(idle.kind, CellStep::Kind::kWait);
  EXPECT_GE(idle.wait, Millis(1));
  EXPECT_LE(idle.wait, Millis(100));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadableWithin(run->wake_fd(), Millis(0)));
  // Pushed from a separate thread so the wake-up reaches a waiter blocked in a real poll, as a
  // reader thread's would.
  std::thread kernel([&] { spawner_.kernels[0]->queue->Push({Stream::kStdout, "1\n"}); });
  EXPECT_TRUE(ReadableWithin(run->wake_fd(), Millis(10000)));
  kernel.join();
  EXPECT_EQ(run->Pass(&out).kind, CellStep::Kind::kFrames);
  EXPECT_EQ(out, Frame("stdout", "1\n"));
  EXPECT_FALSE(ReadableWithin(run->wake_fd(), Millis(0)));  // the pass took the wake-up back
  spawner_.kernels[0]->Answer({});
  EXPECT_EQ(Drain(*run), Frame("stderr", "") + std::string(kDoneFrame));
  EXPECT_EQ(run->Pass(&out).kind, CellStep::Kind::kEnded);
}

// The first cell of a fresh kernel is written as exactly BuildCellInput of its code and marker,
// with nothing before or after it.
TEST_F(KernelManagerTest, CellInputCarriesTheCellAndItsMarker) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id, "x = 1");
  const std::string sentinel = spawner_.kernels[0]->LastSentinel();
  EXPECT_EQ(spawner_.kernels[0]->input, BuildCellInput("x = 1", sentinel));
}

// While a stream holds the kernel, a second Execute gets Conflict. Close frees the kernel, and the
// Answer gives the earlier cell its end; without that end the last Exec would wait for it until
// write_timeout.
TEST_F(KernelManagerTest, SecondExecuteOnABusyKernelIsRefused) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> first = Exec(id);
  Result<std::shared_ptr<CellRun>> second =
      manager_.Execute(id, "2", MakeSentinel("00000000"), settings_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), StatusCode::kConflict);
  EXPECT_EQ(second.status().message(), "Kernel is busy running another cell");
  first->Close();                   // the client went away
  spawner_.kernels[0]->Answer({});  // and the cell ended
  EXPECT_NE(Exec(id), nullptr);
}

// Of an abandoned cell's output, the lines queued before its marker are dropped; the lines after
// the marker are shown by the next cell.
TEST_F(KernelManagerTest, AnAbandonedCellsRestReachesNoLaterCell) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> abandoned = Exec(id);
  const std::string old = spawner_.kernels[0]->LastSentinel();
  // Dropping the only reference abandons the stream; the next Exec below is not refused as busy.
  abandoned.reset();
  FakeKernel& k = *spawner_.kernels[0];
  k.queue->Push({Stream::kStdout, "late\n"});
  k.queue->Push({Stream::kStderr, old, Piece::kCellEnd});
  k.queue->Push({Stream::kStdout, "a thread it left\n"});  // after its end: the next cell's
  std::shared_ptr<CellRun> run = Exec(id);
  k.Answer({{Stream::kStdout, "now\n"}});
  EXPECT_EQ(Drain(*run), Frame("stdout", "a thread it left\n") + Frame("stdout", "now\n") +
                             Frame("stderr", "") + std::string(kDoneFrame));
}

// Execute runs on its own thread because it blocks until the abandoned cell's end is read. After
// 50 ms it has neither returned nor written anything, even with 3000 queued lines. Once the old
// marker comes, the cell goes in as a plain write, and its stream shows only its own line.
TEST_F(KernelManagerTest, ACellGoesInOnlyOnceTheAbandonedOneHasEnded) {
  // Written while the abandoned cell runs, the next one would start right
  // after its end and its first lines could be read as the abandoned one's.
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  Exec(id, "flood()").reset();
  const std::string old = k.LastSentinel();
  std::atomic<bool> returned{false};
  std::shared_ptr<CellRun> run;
  std::thread execute([&] {
    run = Exec(id, "print('mine')");
    returned = true;
  });
  // Output of the abandoned cell arriving while the next one waits; none of it appears in the next
  // cell's frames.
  for (int i = 0; i < 3000; ++i) k.queue->Push({Stream::kStdout, "flood\n"});
  std::this_thread::sleep_for(Millis(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(k.LastSentinel(), old);  // nothing of the new cell went in yet
  k.queue->Push({Stream::kStderr, old, Piece::kCellEnd});
  execute.join();
  ASSERT_NE(run, nullptr);
  EXPECT_NE(k.LastSentinel(), old);
  EXPECT_EQ(k.whole_or_nothing_writes, 0);  // at its prompt
  k.Answer({{Stream::kStdout, "mine\n"}});
  EXPECT_EQ(Drain(*run), Frame("stdout", "mine\n") + Frame("stderr", "") + std::string(kDoneFrame));
}

TEST_F(KernelManagerTest, AWaitingCellWhoseClientLeftAsTheEarlierOneEndedIsNeverWritten) {
  // The user's interrupt ends the abandoned cell at once: the waiting
  // cell's client, gone by then, is asked again before anything goes in.
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  Exec(id).reset();
  const std::string old = k.LastSentinel();
  const std::string input = k.input;
  int looks = 0;
  // The first look finds the client still there and lets the earlier cell end. The second look,
  // made as that end is read, finds the client gone, so the cell is refused before anything is
  // written.
  settings_.client_left = [&] {
    if (++looks > 1) return true;
    k.queue->Push({Stream::kStderr, old, Piece::kCellEnd});  // the interrupt ends it
    return false;
  };
  Result<std::shared_ptr<CellRun>> dropped =
      manager_.Execute(id, "open('ran.txt', 'w')", MakeSentinel("00000003"), settings_);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.status().code(), StatusCode::kConflict);
  EXPECT_EQ(dropped.status().message(), kClientLeftWhileWaiting);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(k.input, input);  // nothing of it went in
  // A cell whose earlier one had ended before it came does not wait: its
  // client is not asked (one that shut its sending side still reads).
  settings_.client_left = nullptr;
  Exec(id).reset();
  k.queue->Push({Stream::kStderr, k.LastSentinel(), Piece::kCellEnd});
  looks = 0;
  settings_.client_left = [&] {
    ++looks;
    return true;
  };
  std::shared_ptr<CellRun> run = Exec(id, "print('mine')");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(looks, 0);
}

// With write_timeout at 50 ms and the kernel's reading unknown, the abandoned cell's end never
// counts as lost. Execute gives up with Conflict, writes nothing and leaves the kernel alive. In
// the second half, unread input of 0 and answered probes let the lost end be settled by one
// all-or-nothing probe, after which the cell goes in.
TEST_F(KernelManagerTest, AnEarlierCellThatDoesNotEndInTimeTakesNothingOfTheNextOne) {
  settings_.write_timeout = Millis(50);
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  Exec(id).reset();
  const std::string input = k.input;
  Result<std::shared_ptr<CellRun>> refused =
      manager_.Execute(id, "2", MakeSentinel("00000002"), settings_);
  EXPECT_EQ(refused.status().code(), StatusCode::kConflict);
  EXPECT_EQ(refused.status().message(),
            "Kernel is busy with an earlier cell and did not take this one in time; nothing of it "
            "was run");
  EXPECT_EQ(k.input, input);
  EXPECT_TRUE(manager_.IsAlive(id));
  // An end that is lost (the kernel read past the cell, nothing is on its
  // way) does not hold the next cell back for ever, nor is it the next
  // cell's: the marker writer is made anew and asked for an end (written
  // whole or not at all) before the cell goes in as usual.
  settings_.write_timeout = Millis(10000);
  settings_.end_grace = Millis(100);
  k.SetUnread(0);
  k.answer_probes = true;
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<CellRun> run = Exec(id, "print(2)");
  ASSERT_NE(run, nullptr);
  // At least end_grace of real time passes before the probe goes in, so this Execute takes at
  // least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, Millis(100));
  EXPECT_EQ(k.whole_or_nothing_writes, 1);
  k.Answer({{Stream::kStdout, "2\n"}});
  EXPECT_EQ(Drain(*run), Frame("stdout", "2\n") + Frame("stderr", "") + std::string(kDoneFrame));
}

// An abandoned cell that took the end descriptor away: the probe's end
// never comes either, so no cell could end; the kernel is ended and the
// waiting cell, never written, says why.
TEST_F(KernelManagerTest, AnEarlierCellsLostEndDescriptorFailsTheNextCellUnwritten) {
  settings_.end_grace = Millis(20);
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  Exec(id).reset();
  k.SetUnread(0);
  const size_t before = k.input.size();
  Result<std::shared_ptr<CellRun>> run =
      manager_.Execute(id, "print('next')", MakeSentinel("00000009"), settings_);
  EXPECT_EQ(run.status().code(), StatusCode::kFailed);
  EXPECT_EQ(run.status().message(),
            "Kernel stopped: an earlier cell closed or replaced the descriptor that marks the end "
            "of its cells; nothing of this cell was run");
  // Only input written after the abandoned cell is searched, so the absence of "next" shows that
  // the waiting cell was never written, even though the probe was.
  EXPECT_EQ(k.input.find("next", before), std::string::npos);
  EXPECT_EQ(k.shutdowns, 1);
  EXPECT_FALSE(manager_.IsAlive(id));
}

// The next frames of `run`, moving the fake clock on by each wait the
// pass asks for (waiting only a moment for real): false once it ended.
bool NextOnFakeTime(CellRun& run, test::FakeClock& clock, std::string* out) {
  for (int passes = 0; passes < 10000; ++passes) {
    const CellStep step = run.Pass(out);
    if (step.kind == CellStep::Kind::kFrames) return true;
    if (step.kind == CellStep::Kind::kEnded) return false;
    clock.Advance(step.wait);
    ReadableWithin(run.wake_fd(), Millis(1));
  }
  ADD_FAILURE() << "the stream neither sent nor ended";
  return false;
}

// Cell-end tests on one kernel per test, with end_grace at 1000 ms of fake time.
class CellEndTest : public KernelManagerTest {
 protected:
  void SetUp() override {
    KernelManagerTest::SetUp();
    settings_.end_grace = Millis(1000);
    id_ = StartOne();
    kernel_ = spawner_.kernels[0].get();
  }
  // Runs a cell that prints "before" and whose own end marker does not
  // come, up to the moment the writer is asked again (or the stream ends).
  std::shared_ptr<CellRun> LoseTheEnd(std::string* out) {
    std::shared_ptr<CellRun> run = Exec(id_);
    sentinel_ = kernel_->LastSentinel();
    kernel_->queue->Push({Stream::kStdout, "before\n"});
    kernel_->SetUnread(0);  // it read past the cell
    for (int passes = 0; passes < 1000 && !Probed(); ++passes) {
      const CellStep step = run->Pass(out);
      if (step.kind == CellStep::Kind::kEnded) break;
      if (step.kind == CellStep::Kind::kWait) clock_.Advance(step.wait);
    }
    return run;
  }
  // Reads input under the kernel's lock, because Write appends to it under that lock.
  bool Probed() {
    std::lock_guard<std::mutex> lock(kernel_->mu);
    return kernel_->input.find("exec(compile(") != std::string::npos;
  }
  std::string Rest(CellRun& run) {
    std::string out;
    while (NextOnFakeTime(run, clock_, &out)) {
    }
    return out;
  }
  std::string id_;
  FakeKernel* kernel_ = nullptr;
  std::string sentinel_;
};

// The probe goes in after 1000 to 1300 ms of fake time, under a new marker and built with the
// kernel's end_channel pair. Once the probe's marker comes, the cell ends with kEndWriterRestored,
// and the kernel is neither ended nor forgotten.
TEST_F(CellEndTest, ALostEndMakesTheWriterAnewAndTheCellEndsWithAnError) {
  std::string out;
  const auto start = clock_.SteadyNow();
  std::shared_ptr<CellRun> run = LoseTheEnd(&out);
  ASSERT_TRUE(Probed());
  EXPECT_GE(clock_.SteadyNow() - start, Millis(1000));
  EXPECT_LT(clock_.SteadyNow() - start, Millis(1300));
  const std::string probe = kernel_->LastSentinel();
  EXPECT_NE(probe, sentinel_);
  EXPECT_NE(kernel_->input.find(BuildEndProbe(probe, 1023, 4711)), std::string::npos);
  // With 200 bytes unread, the probe's missing end is not overdue, so even 5 s later a pass only
  // waits.
  kernel_->SetUnread(200);  // the probe is not read yet: nothing more happens
  clock_.Advance(Millis(5000));
  EXPECT_EQ(run->Pass(&out).kind, CellStep::Kind::kWait);
  kernel_->Answer({});  // the probe's marker
  EXPECT_EQ(out + Rest(*run), Frame("stdout", "before\n") +
                                  Frame("error", std::string(kEndWriterRestored).c_str()) +
                                  Frame("stderr", "") + std::string(kDoneFrame));
  EXPECT_EQ(kernel_->shutdowns, 0);
  EXPECT_TRUE(manager_.IsAlive(id_));
  // The next cell knows the kernel is at its prompt (the probe's end came).
  kernel_->SetUnread(std::nullopt);
  EXPECT_EQ(kernel_->whole_or_nothing_writes, 1);  // the probe: all or nothing
  Exec(id_);
  EXPECT_EQ(kernel_->whole_or_nothing_writes, 1);
}

// The cell's own marker arrives after the probe was sent but before the probe's marker: the cell
// ends cleanly with no error frame, and the later probe marker adds nothing to the stream.
TEST_F(CellEndTest, AnEndThatWasOnlyLateEndsTheCellWithoutAnError) {
  std::string out;
  std::shared_ptr<CellRun> run = LoseTheEnd(&out);
  ASSERT_TRUE(Probed());
  kernel_->queue->Push({Stream::kStderr, sentinel_, Piece::kCellEnd});
  kernel_->Answer({});  // and the probe's, after it
  EXPECT_EQ(out + Rest(*run),
            Frame("stdout", "before\n") + Frame("stderr", "") + std::string(kDoneFrame));
}

// The probe's marker never comes and the kernel still reports nothing unread. After the second
// grace period the kernel is ended: lines already queued still go out, then kEndChannelLost and
// the done frame, with no empty stderr frame. The id is then unknown to Execute.
TEST_F(CellEndTest, AKernelThatCannotMarkAnEndAnyMoreIsEnded) {
  std::string out;
  std::shared_ptr<CellRun> run = LoseTheEnd(&out);
  ASSERT_TRUE(Probed());
  kernel_->queue->Push({Stream::kStderr, "late\n"});
  EXPECT_EQ(out + Rest(*run), Frame("stdout", "before\n") + Frame("stderr", "late\n") +
                                  Frame("error", std::string(kEndChannelLost).c_str()) +
                                  std::string(kDoneFrame));
  EXPECT_EQ(kernel_->shutdowns, 1);
  EXPECT_FALSE(manager_.IsAlive(id_));
  EXPECT_EQ(manager_.Execute(id_, "1", MakeSentinel("00000000"), settings_).status().message(),
            "Kernel not found or dead");
}

// In none of these cases is the end overdue: reading unknown, 30 bytes unread, or an end announced
// as coming. So no probe is written, and each cell ends through the 5 s time-out with only the
// error and done frames.
TEST_F(CellEndTest, NoEndIsOverdueWhileTheKernelReadsOrItsReaderIsOnTheWay) {
  // (unread input, an end on its way): the cell just runs on, to its time-out.
  const struct {
    std::optional<size_t> unread;
    bool end_coming;
  } cases[] = {{std::nullopt, false}, {30, false}, {0, true}};
  settings_.timeout_seconds = 5;
  settings_.timeout_text = "5";
  for (const auto& c : cases) {
    std::shared_ptr<CellRun> run = Exec(id_);
    kernel_->SetUnread(c.unread);
    if (c.end_coming) kernel_->queue->EndComing();
    EXPECT_EQ(Rest(*run), Frame("error", "Execution timed out after 5s") + std::string(kDoneFrame));
    EXPECT_FALSE(Probed());
    // The announced end piece is delivered, so the next case starts with nothing announced; Answer
    // then ends the interrupted cell so the next Exec does not wait.
    if (c.end_coming) kernel_->queue->Push({Stream::kStderr, "x", Piece::kCellEnd});
    kernel_->Answer({});  // the interrupted cell ends
  }
  EXPECT_EQ(kernel_->shutdowns, 0);
}

// Each line is pushed in pieces, the first as kLine and the rest as kMore. Whatever text a piece
// starts with, the line goes out joined exactly as pushed; only the line made of spaces alone is
// left out, judged on all of its pieces together.
TEST_F(KernelManagerTest, ALongLineIsCleanedAsOneWhateverStartsItsPieces) {
  // (pieces of one line, what is sent of it)
  const struct {
    std::vector<std::string> pieces;
    std::string sent;
  } cases[] = {
      {{"aaaa", ">>> b", "Python 3 [GCC\n"}, "aaaa>>> bPython 3 [GCC\n"},
      {{"aaaa", "    ", "  \n"}, "aaaa      \n"},
      {{">>> ", ">>> x", "y\n"}, ">>> >>> xy\n"},
      {{"   ", "   \n"}, ""},
      {{"Pyth", "on 3.12 x", "yz\n"}, "Python 3.12 xyz\n"},
      {{"  ", "Copy", "right\n"}, "  Copyright\n"},
      {{"  ", "   ", "x\n"}, "     x\n"},
  };
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  for (const auto& c : cases) {
    std::shared_ptr<CellRun> run = Exec(id);
    for (size_t i = 0; i < c.pieces.size(); ++i)
      k.queue->Push({Stream::kStdout, c.pieces[i], i ? Piece::kMore : Piece::kLine});
    k.Answer({{Stream::kStdout, "next\n"}});
    std::string sent;
    const std::string all = Drain(*run);
    // Pulls the text out of each stdout frame, relying on EventFrame's layout with text as its
    // last field. The result is compared with the JSON-escaped expected text minus its quotes.
    for (size_t at = all.find("{\"type\": \"stdout\""); at != std::string::npos;
         at = all.find("{\"type\": \"stdout\"", at + 1)) {
      const size_t text = all.find("\"text\": \"", at) + 9;
      sent += all.substr(text, all.find("\"}", text) - text);
    }
    EXPECT_EQ(sent,
              JsonString(c.sent + "next\n").substr(1, JsonString(c.sent + "next\n").size() - 2))
        << c.pieces[0];
  }
}

// The cap is 10 and the piece line "L L LLLLL\n" is 10 characters. For before = 9, the count of 9
// is under the cap, so the piece line is sent whole (reaching 19) and "after" is left out with the
// notice. For before = 10, the first line already used the cap, so the piece line itself is left
// out. For 11 and 12, the first line crosses the cap and is still sent whole.
TEST_F(KernelManagerTest, TheLineThatCrossesTheCapGoesWholeAtEveryOffset) {
  settings_.max_output = 10;
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  for (size_t before = 7; before <= 12; ++before) {
    std::shared_ptr<CellRun> run = Exec(id);
    const std::string first = std::string(before - 1, 'a') + "\n";  // `before` characters
    k.Answer({{Stream::kStdout, first},
              {Stream::kStdout, "L L ", Piece::kLine},
              {Stream::kStdout, "LLLL", Piece::kMore},
              {Stream::kStdout, "L\n", Piece::kMore},
              {Stream::kStdout, "after\n"}});
    std::string want = Frame("stdout", first.c_str());
    if (before < 10) {
      want += Frame("stdout", "L L ") + Frame("stdout", "LLLL") + Frame("stdout", "L\n");
    }
    want += EventFrame("error", OutputCutText(10));  // once, at the first line left out
    EXPECT_EQ(Drain(*run), want + Frame("stderr", "") + std::string(kDoneFrame)) << before;
  }
}

// After Close, a pass ends the stream without sending the line that arrived; once the abandoned
// cell's end comes, the kernel takes a new cell.
TEST_F(KernelManagerTest, AStreamWhoseClientLeftEndsAndFreesTheKernel) {
  // The stream's loop closes a waiting stream once its client has gone.
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id);
  std::string out;
  ASSERT_EQ(run->Pass(&out).kind, CellStep::Kind::kWait);
  run->Close();
  spawner_.kernels[0]->queue->Push({Stream::kStdout, "late\n"});  // nobody reads it here
  EXPECT_EQ(run->Pass(&out).kind, CellStep::Kind::kEnded);
  EXPECT_TRUE(out.empty());
  spawner_.kernels[0]->Answer({});  // the abandoned cell ends
  EXPECT_NE(Exec(id), nullptr);     // no longer busy
}

// 5000 lines of 1000 characters were queued before the first cell, so the first cell's stream
// receives them all. Every chunk a pass adds stays within 2 MiB, and counting the escaped line end
// once per frame shows that all 5000 arrive.
TEST_F(KernelManagerTest, QueuedOutputGoesOutInBoundedChunks) {
  settings_.max_output = 1LL << 40;
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  const std::string line = std::string(999, 'x') + "\n";
  for (int i = 0; i < 5000; ++i)
    k.queue->Push({Stream::kStdout, line});  // a thread printing before the first cell
  std::shared_ptr<CellRun> run = Exec(id);
  k.Answer({});
  std::string chunk;
  size_t frames = 0;
  while (Next(*run, &chunk)) {
    EXPECT_LE(chunk.size(), size_t{2} << 20);
    for (size_t at = chunk.find("xxx\\n"); at != std::string::npos;
         at = chunk.find("xxx\\n", at + 1))
      ++frames;
    chunk.clear();
  }
  EXPECT_EQ(frames, 5000u);
}

// After Stop, the queue is emptied and refuses further pushes (Push returns false), and the shared
// budget is back to 0, even though the test still holds the queue.
TEST_F(KernelManagerTest, AForgottenKernelsQueueKeepsNothingMore) {
  const std::string id = StartOne();
  std::shared_ptr<OutputQueue> queue = spawner_.kernels[0]->queue;
  EXPECT_TRUE(queue->Push({Stream::kStdout, "kept\n"}));
  ASSERT_TRUE(manager_.Stop(id).ok());
  EXPECT_TRUE(queue->empty());
  EXPECT_FALSE(queue->Push({Stream::kStdout, "dropped\n"}));  // a held reader goes on
  EXPECT_EQ(manager_.output_budget().used(), 0u);
}

// "123456\n" (7 characters) is under the cap of 10. "abcdef\n" crosses it (14) and is sent whole.
// The stderr line is dropped, with a single notice, and the stream still ends with the empty
// stderr frame and the done frame.
TEST_F(KernelManagerTest, OutputCapSendsTheCrossingLineThenDropsButStillEnds) {
  settings_.max_output = 10;
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id);
  spawner_.kernels[0]->Answer({{Stream::kStdout, "123456\n"},
                               {Stream::kStdout, "abcdef\n"},
                               {Stream::kStderr, "dropped\n"}});
  EXPECT_EQ(Drain(*run), Frame("stdout", "123456\n") + Frame("stdout", "abcdef\n") +
                             EventFrame("error", OutputCutText(10)) + Frame("stderr", "") +
                             std::string(kDoneFrame));
}

// With a 100 ms tick, each look at the clock moves it on by 100 ms, so the 0.5 s time-out comes
// without real waiting. The kernel is interrupted once and stays alive, and it takes the next cell
// once the interrupted cell's end has come.
TEST_F(KernelManagerTest, TimeOutInterruptsAndEnds) {
  settings_.timeout_seconds = 0.5;
  settings_.timeout_text = "0.5";
  clock_.SetTick(Millis(100));
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id);
  EXPECT_EQ(Drain(*run),
            Frame("error", "Execution timed out after 0.5s") + std::string(kDoneFrame));
  EXPECT_EQ(spawner_.kernels[0]->interrupts, 1);
  EXPECT_TRUE(manager_.IsAlive(id));
  spawner_.kernels[0]->Answer({});  // the interrupted cell ends
  EXPECT_NE(Exec(id), nullptr);     // no longer busy
}

// Lines queued before the death are sent unchanged, prompt text included. Then comes the death
// error, and the id is forgotten: NotFound.
TEST_F(KernelManagerTest, DeathSendsWhatIsLeftUnchangedAndForgetsTheKernel) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id, "exit()");
  FakeKernel& k = *spawner_.kernels[0];
  k.queue->Push({Stream::kStderr, ">>> bye\n"});
  k.Die(0);
  EXPECT_EQ(Drain(*run), Frame("stderr", ">>> bye\n") +
                             Frame("error", "Kernel process exited unexpectedly") +
                             std::string(kDoneFrame));
  EXPECT_FALSE(manager_.IsAlive(id));
  Result<std::shared_ptr<CellRun>> again =
      manager_.Execute(id, "1", MakeSentinel("00000000"), settings_);
  EXPECT_EQ(again.status().code(), StatusCode::kNotFound);
  EXPECT_EQ(again.status().message(), "Kernel not found or dead");
}

// After a death, the first line crossing the cap of 5 is still sent whole; the lines after it are
// dropped with one notice, before the death error.
TEST_F(KernelManagerTest, WhatADeadKernelLeftPastTheCapIsSaidToBeCut) {
  settings_.max_output = 5;
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id, "exit()");
  FakeKernel& k = *spawner_.kernels[0];
  k.queue->Push({Stream::kStdout, "crossing\n"});
  k.queue->Push({Stream::kStderr, "left out\n"});
  k.queue->Push({Stream::kStdout, "and this\n"});
  k.Die(1);
  EXPECT_EQ(Drain(*run), Frame("stdout", "crossing\n") + EventFrame("error", OutputCutText(5)) +
                             Frame("error", "Kernel process exited unexpectedly") +
                             std::string(kDoneFrame));
}

// The restart ends the old process once. The draining stream sees that death, yet the removal it
// triggers leaves the restarted entry, which holds kernels[1].
TEST_F(KernelManagerTest, DeathOfARestartedKernelLeavesTheNewEntry) {
  const std::string id = StartOne();
  std::shared_ptr<CellRun> run = Exec(id);
  ASSERT_TRUE(manager_.Restart(id, KernelLaunch{}, [](const std::string&) {}).ok());
  EXPECT_EQ(spawner_.kernels[0]->shutdowns, 1);
  Drain(*run);  // sees the old kernel's death
  EXPECT_TRUE(manager_.IsAlive(id));
  EXPECT_EQ(manager_.Lookup(id)->process, spawner_.kernels[1]);
}

// A failed write gives IoError and marks the kernel dead, so Execute and Interrupt report
// NotFound. The entry stays registered, which is why Stop still succeeds.
TEST_F(KernelManagerTest, WriteFailureMarksTheKernelDead) {
  const std::string id = StartOne();
  spawner_.kernels[0]->write_error = Status::IoError("[Errno 32] Broken pipe", 32);
  Result<std::shared_ptr<CellRun>> run =
      manager_.Execute(id, "1", MakeSentinel("00000000"), settings_);
  EXPECT_EQ(run.status().code(), StatusCode::kIoError);
  EXPECT_EQ(run.status().message(), "Kernel process died");
  EXPECT_EQ(manager_.Execute(id, "1", MakeSentinel("00000000"), settings_).status().code(),
            StatusCode::kNotFound);
  EXPECT_EQ(manager_.Interrupt(id).code(), StatusCode::kNotFound);
  EXPECT_TRUE(manager_.Stop(id).ok());  // still registered until stopped or swept
}

// The earlier cell's end is lost (nothing unread, 1 ms grace), and every write times out with
// nothing taken (write_taken is 0). Exactly one all-or-nothing write is tried, and the cell is
// refused as busy, with the kernel left alive and not ended.
TEST_F(KernelManagerTest, AKernelStillOnAnEarlierCellTakesACellWholeOrNotAtAll) {
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  Exec(id).reset();  // abandoned; its end is lost
  EXPECT_EQ(k.whole_or_nothing_writes, 0);
  k.SetUnread(0);
  settings_.end_grace = Millis(1);
  k.write_error = Status::Timeout("kernel did not read its input in time");
  Result<std::shared_ptr<CellRun>> refused =
      manager_.Execute(id, "2", MakeSentinel("00000002"), settings_);
  EXPECT_EQ(k.whole_or_nothing_writes, 1);
  EXPECT_EQ(refused.status().code(), StatusCode::kConflict);
  EXPECT_EQ(refused.status().message(),
            "Kernel is busy with an earlier cell and did not take this one in time; nothing of it "
            "was run");
  EXPECT_TRUE(manager_.IsAlive(id));
  EXPECT_EQ(k.shutdowns, 0);
  // Once the earlier cell's end has come back the kernel reads as usual.
  k.write_error = Status();
  k.SetUnread(std::nullopt);
  k.Answer({});
  std::shared_ptr<CellRun> run = Exec(id);
  EXPECT_EQ(k.whole_or_nothing_writes, 1);
}

// Here the timed-out write reports 65536 characters taken. A partly written cell cannot be undone,
// so the kernel is ended and marked dead, unlike the case where nothing was taken.
TEST_F(KernelManagerTest, AKernelThatTookPartOfACellIsEndedAndDead) {
  const std::string id = StartOne();
  FakeKernel& k = *spawner_.kernels[0];
  k.write_error = Status::Timeout("kernel did not read its input in time");
  k.write_taken = 65536;
  Result<std::shared_ptr<CellRun>> run =
      manager_.Execute(id, "x", MakeSentinel("00000003"), settings_);
  EXPECT_EQ(run.status().code(), StatusCode::kFailed);
  EXPECT_EQ(run.status().message(), "Kernel stopped: it did not take the whole cell in time");
  EXPECT_EQ(k.shutdowns, 1);
  EXPECT_FALSE(manager_.IsAlive(id));
}

// Restart keeps the id and the folder Start was given. A spawn error is returned with its text
// unchanged and leaves the id registered but dead; an unknown id gets "Kernel not found".
TEST_F(KernelManagerTest, RestartKeepsIdAndFolderAndFailureLeavesItDead) {
  const std::string id = StartOne("/ws/nb");
  ASSERT_TRUE(manager_.Restart(id, KernelLaunch{}, [](const std::string&) {}).ok());
  EXPECT_EQ(*manager_.CwdOf(id), "/ws/nb");
  spawner_.fail_with = "Kernel process exited immediately (code=1, method=posix_spawn): ";
  const Status failed = manager_.Restart(id, KernelLaunch{}, [](const std::string&) {});
  EXPECT_EQ(failed.message(), spawner_.fail_with);
  EXPECT_FALSE(manager_.IsAlive(id));
  EXPECT_EQ(manager_.Interrupt(id).code(), StatusCode::kNotFound);
  EXPECT_EQ(manager_.Restart("nope", KernelLaunch{}, [](const std::string&) {}).message(),
            "Kernel not found");
}

// Four restarts race on one id. The lifecycle lock serializes them, so five kernels exist in all,
// exactly one is left running and registered, and each replaced one was ended exactly once.
TEST_F(KernelManagerTest, ConcurrentRestartsLeaveNoProcessBehind) {
  const std::string id = StartOne();
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(
        [&] { EXPECT_TRUE(manager_.Restart(id, KernelLaunch{}, [](const std::string&) {}).ok()); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(spawner_.kernels.size(), 5u);
  // Every kernel but the registered one was ended exactly once.
  int running = 0;
  for (const auto& k : spawner_.kernels) {
    if (k->shutdowns == 0) {
      ++running;
      EXPECT_EQ(manager_.Lookup(id)->process, k);
    } else {
      EXPECT_EQ(k->shutdowns, 1);
    }
  }
  EXPECT_EQ(running, 1);
}

// A second Stop finds nothing. IsAlive is false for a stopped id and for the empty id alike.
TEST_F(KernelManagerTest, StopEndsAndForgets) {
  const std::string id = StartOne();
  EXPECT_TRUE(manager_.Stop(id).ok());
  EXPECT_EQ(spawner_.kernels[0]->shutdowns, 1);
  EXPECT_EQ(manager_.Stop(id).message(), "Kernel not found");
  EXPECT_FALSE(manager_.IsAlive(id));
  EXPECT_FALSE(manager_.IsAlive(""));
}

// A sweep with both kernels alive keeps both; after one dies, the sweep forgets only that one, and
// Interrupt no longer finds it.
TEST_F(KernelManagerTest, SweepForgetsEndedKernelsOnly) {
  const std::string a = StartOne();
  const std::string b = StartOne();
  manager_.ReapDead();
  EXPECT_EQ(manager_.Ids().size(), 2u);
  spawner_.kernels[0]->Die(1);
  manager_.ReapDead();
  EXPECT_EQ(manager_.Ids(), std::vector<std::string>{b});
  EXPECT_EQ(manager_.Interrupt(a).code(), StatusCode::kNotFound);
}

// Eight starts race against a cap of 3. Exactly three reach the spawner, and the other five are
// refused before any launch, since starts still in flight count against the cap. After one kernel
// dies, a new Start succeeds without a sweep, and the registry holds three ids: the two live ones
// and the new one.
TEST_F(KernelManagerTest, StartsPastTheCapAreRefusedBeforeAnythingStarts) {
  manager_.max_kernels = 3;
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<std::string> id = manager_.Start("", KernelLaunch{}, [](const std::string&) {});
      if (id.ok()) {
        ++started;
      } else {
        EXPECT_EQ(id.status().code(), StatusCode::kResourceExhausted);
        EXPECT_EQ(id.status().message(),
                  "Too many kernels running (the limit is 3); stop one to start another");
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(spawner_.launches.size(), 3u);
  // An ended kernel makes room.
  spawner_.kernels[0]->Die(0);
  EXPECT_TRUE(manager_.Start("", KernelLaunch{}, [](const std::string&) {}).ok());
  EXPECT_EQ(manager_.Ids().size(), 3u);
}

// When the reader thread cannot be made, the system_error's text is wrapped into the Start error,
// the spawned process is ended once, and nothing is registered. The cap of 1 still leaves room for
// the next Start.
TEST_F(KernelManagerTest, AKernelWhoseReaderCannotStartIsEndedAndTakesNoPlace) {
  manager_.max_kernels = 1;
  spawner_.readers_fail = true;
  Result<std::string> id = manager_.Start("", KernelLaunch{}, [](const std::string&) {});
  EXPECT_EQ(id.status().message(),
            "Cannot start kernel process: no thread to read its output (thread: Resource "
            "temporarily unavailable)");
  EXPECT_EQ(spawner_.kernels.at(0)->shutdowns, 1);
  EXPECT_TRUE(manager_.Ids().empty());
  spawner_.readers_fail = false;
  EXPECT_TRUE(manager_.Start("", KernelLaunch{}, [](const std::string&) {}).ok());
}

// A spawn failure's text is returned unchanged, and the registry stays empty.
TEST_F(KernelManagerTest, StartFailureRegistersNothing) {
  spawner_.fail_with = "Cannot start kernel process: [Errno 24] Too many open files";
  Result<std::string> id = manager_.Start("", KernelLaunch{}, [](const std::string&) {});
  EXPECT_EQ(id.status().message(), spawner_.fail_with);
  EXPECT_TRUE(manager_.Ids().empty());
}

}  // namespace
}  // namespace quillon::notebook
