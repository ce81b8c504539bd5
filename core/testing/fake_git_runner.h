// Test support: a git Runner that records every call and answers from a
// table of prefixes, so a flow's git conversation is checked without git.
#ifndef QUILLON_CORE_TESTING_FAKE_GIT_RUNNER_H_
#define QUILLON_CORE_TESTING_FAKE_GIT_RUNNER_H_

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/git/git_runner.h"

namespace quillon::git {

inline GitResult Ran(std::string out = "", std::string err = "") {
  return GitResult{true, std::move(out), std::move(err), 0};
}

inline GitResult Failed(int code, std::string err, std::string out = "") {
  return GitResult{false, std::move(out), std::move(err), code};
}

class FakeRunner final : public Runner {
 public:
  struct Call {
    std::string line;  // the arguments joined by single blanks
    std::string folder;
    TimeLimit limit;
    std::optional<HttpCredential> credential;  // the first of `credentials`
    std::vector<HttpCredential> credentials;
    std::vector<ConfigEntry> url_rules;
    // What each ArgumentFile named in the call held when git would have
    // read it; `line` shows such a path as "<file>".
    std::vector<std::string> files;
  };

  // Calls whose line starts with `prefix` get `result` (the first matching
  // answer wins); every other call succeeds with no output.
  FakeRunner& On(std::string prefix, GitResult result) {
    answers_.emplace_back(std::move(prefix), std::move(result));
    return *this;
  }

  GitResult RunWithCredentials(const Args& args, const std::string& folder, TimeLimit limit,
                               const Credentials& credentials) override {
    GitResult result = Run(args, folder, limit);
    if (!credentials.credentials.empty()) calls.back().credential = credentials.credentials.front();
    calls.back().credentials = credentials.credentials;
    calls.back().url_rules = credentials.url_rules;
    return result;
  }

  GitResult Run(const Args& args, const std::string& folder, TimeLimit limit) override {
    std::string line;
    std::vector<std::string> files;
    for (std::string arg : args) {
      const size_t name = arg.find("/quillon-git-");
      if (name != std::string::npos) {
        const size_t eq = arg.rfind('=', name);
        const size_t start = eq == std::string::npos ? 0 : eq + 1;
        std::ifstream in(arg.substr(start), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        files.push_back(content.str());
        arg = arg.substr(0, start) + "<file>";
      }
      line += (line.empty() ? "" : " ") + arg;
    }
    calls.push_back(Call{line, folder, limit, std::nullopt, {}, {}, std::move(files)});
    for (const auto& [prefix, result] : answers_) {
      if (line.rfind(prefix, 0) == 0) return result;
    }
    return Ran();
  }

  // Runs as Run; tells `place` when set (a runner that reads git's setup
  // trace), else cannot tell.
  LocatedRun RunLocated(const Args& args, const std::string& folder, TimeLimit limit) override {
    LocatedRun located{Run(args, folder, limit), false, std::nullopt};
    if (place) {
      located.told = true;
      located.place = *place;
    }
    return located;
  }
  std::optional<std::optional<RepoPlace>> place;

  bool RefusesFoundBareRepositories() override { return refuses_found_bare; }
  bool refuses_found_bare = true;

  // The lines of all calls, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Call& call : calls) lines.push_back(call.line);
    return lines;
  }

  std::vector<Call> calls;

 private:
  std::vector<std::pair<std::string, GitResult>> answers_;
};

}  // namespace quillon::git

#endif  // QUILLON_CORE_TESTING_FAKE_GIT_RUNNER_H_
