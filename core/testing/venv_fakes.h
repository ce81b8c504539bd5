// Test support: fakes of the environment flows' seams (the process runner,
// the configuration writer; the clock is test::FakeClock) for the venv
// core tests.
#ifndef QUILLON_CORE_TESTING_VENV_FAKES_H_
#define QUILLON_CORE_TESTING_VENV_FAKES_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/venv/venv_flows.h"

namespace quillon::venv {

// Answers each run with `answer(spec)` and records every spec. A run with
// an output sink gets the answer's standard output through it, in pieces of
// `piece_bytes` (small, so readers meet tokens and characters cut between
// pieces), as a real pipe would hand it over, and nothing kept.
class FakeRunner : public ProcessRunner {
 public:
  std::function<proc::ProcessOutcome(const proc::ProcessSpec&)> answer =
      [](const proc::ProcessSpec&) {
        proc::ProcessOutcome o;
        o.kind = proc::ProcessOutcome::Kind::kExited;
        o.code = 0;
        return o;
      };
  proc::ProcessOutcome Run(const proc::ProcessSpec& spec) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      runs.push_back(spec);
    }
    proc::ProcessOutcome o = answer(spec);
    if (spec.out_sink) {
      std::string_view rest = o.out;
      while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, piece_bytes);
        rest.remove_prefix(piece.size());
        if (!spec.out_sink(piece)) break;
      }
      o.out.clear();
    }
    return o;
  }
  size_t piece_bytes = 7;
  std::vector<std::vector<std::string>> Argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const proc::ProcessSpec& s : runs) out.push_back(s.argv);
    return out;
  }
  std::vector<proc::ProcessSpec> runs;

 private:
  std::mutex mu_;
};

inline proc::ProcessOutcome Exited(int code, std::string out = "", std::string err = "") {
  proc::ProcessOutcome o;
  o.kind = proc::ProcessOutcome::Kind::kExited;
  o.code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

inline proc::ProcessOutcome TimedOut() {
  proc::ProcessOutcome o;
  o.kind = proc::ProcessOutcome::Kind::kTimedOut;
  return o;
}

inline proc::ProcessOutcome SpawnFailed(std::string why) {
  proc::ProcessOutcome o;
  o.kind = proc::ProcessOutcome::Kind::kSpawnFailed;
  o.error = std::move(why);
  return o;
}

// A configuration in memory: the keys the writer stored.
class FakeConfig : public ConfigWriter {
 public:
  std::string venv_path;
  std::string project_type;
  int writes = 0;
  bool fail = false;
  Status StoreEnvironment(const std::string& path, const std::string& type) override {
    // Sibling creations store at once, as two servers' requests would
    // (the real writer takes a file lock).
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) return Status::Error("disk full");
    venv_path = path;
    project_type = type;
    ++writes;
    return Status::OK();
  }
  Result<bool> ClearVenvPath(const std::string& expected) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (venv_path != expected) return false;
    venv_path.clear();
    ++writes;
    return true;
  }

 private:
  std::mutex mu_;
};

}  // namespace quillon::venv

#endif  // QUILLON_CORE_TESTING_VENV_FAKES_H_
