// What the server keeps of a child's output: each stream has a byte budget,
// the start of the stream or its tail, and past the budget the rest is read
// and thrown away (so the child never blocks on a full pipe) or the run is
// ended early. Every child whose output we capture goes through this.
//
// Safety contract: a capture never holds more than twice its budget plus
// one read (a tail capture compacts once it holds twice the budget), however
// much the child writes; a cut is always recorded, so a caller can tell a
// complete stream from a cut one.
#ifndef QUILLON_CORE_PROC_CAPTURE_H_
#define QUILLON_CORE_PROC_CAPTURE_H_

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillon::proc {

class Fd;

struct OutputBudget {
  enum class Keep {
    kHead,  // the first `bytes` (a version, a listing)
    kTail,  // the last `bytes` (a build log, where the errors are)
  };
  enum class Past {
    kDrain,  // read on and discard, so the child runs to its end
    kEnd,    // a cut answer is useless: end the run at once
  };
  size_t bytes = 0;
  Keep keep = Keep::kHead;
  Past past = Past::kDrain;
};

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;

// The named budgets. A run that names none keeps the start of each stream
// up to kDefaultOutput.
// Small tools whose answer is short (uname, ps, lsof, git --version).
inline constexpr OutputBudget kDefaultOutput{4 * kMiB};
// A version probe: its answer is the first line.
inline constexpr OutputBudget kVersionOutput{64 * kKiB};
// A build or install step (npm install, cargo build, make, venv): only
// the end of its output is ever shown, in an error message.
inline constexpr OutputBudget kStepOutput{256 * kKiB, OutputBudget::Keep::kTail};
// git's answers (diffs and logs can be tens of MB): past this a run is ended
// and reported as cut, never taken as complete.
inline constexpr OutputBudget kBulkOutput{128 * kMiB, OutputBudget::Keep::kHead,
                                          OutputBudget::Past::kEnd};
// git's messages: the last part, where its errors are.
inline constexpr OutputBudget kBulkErrors{1 * kMiB, OutputBudget::Keep::kTail};

// Takes a stream's pieces as they arrive; false: the run may end now.
using OutputSink = std::function<bool(std::string_view)>;

class StreamCapture {
 public:
  explicit StreamCapture(OutputBudget budget) : budget_(budget) {}
  // Hands every piece to `sink` (which outlives the capture) instead of
  // keeping it; once it answers false the capture wants the run ended.
  void SendTo(const OutputSink* sink) { sink_ = sink; }

  // Keeps what the budget allows of `bytes`.
  void Append(std::string_view bytes);

  // Reads what is available on the non-blocking `fd` into the capture; at
  // end of stream or on an error closes `fd` and returns false. Stops early
  // (true, `fd` left open) once the budget is passed with Past::kEnd.
  bool ReadFrom(Fd* fd);

  // More arrived than the budget keeps (never for a capture that sends).
  bool cut() const { return sink_ == nullptr && total_ > budget_.bytes; }
  // Cut, and the budget says the run should end; or the sink said so.
  bool wants_end() const {
    return sink_refused_ || (cut() && budget_.past == OutputBudget::Past::kEnd);
  }
  // Every byte the stream delivered so far, kept or not.
  size_t total() const { return total_; }

  // The kept bytes (at most the budget); the capture is empty afterwards.
  std::string Take();

 private:
  OutputBudget budget_;
  const OutputSink* sink_ = nullptr;
  bool sink_refused_ = false;
  std::string kept_;
  size_t total_ = 0;
};

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_CAPTURE_H_
