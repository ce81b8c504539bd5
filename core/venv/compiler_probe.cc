#include "core/venv/compiler_probe.h"

#include <map>
#include <optional>
#include <thread>

#include "core/base/decode.h"
#include "core/base/strings.h"

namespace quillon::venv {

std::vector<ProbeRow> ProbeTable(bool windows) {
  std::vector<ProbeRow> rows = {
      {"python3", "Python 3", {"python3", "--version"}},
      {"python", "Python", {"python", "--version"}},
      {"node", "Node.js", {"node", "--version"}},
      {"go", "Go", {"go", "version"}},
      {"go run", "Go Run", {"go", "version"}},
      {"rustc", "Rust", {"rustc", "--version"}},
      {"cargo run", "Cargo Run", {"cargo", "--version"}},
      {"gcc", "GCC C", {"gcc", "--version"}},
      {"g++", "G++ C++", {"g++", "--version"}},
      {"clang", "Clang C", {"clang", "--version"}},
      {"clang++", "Clang C++", {"clang++", "--version"}},
      {"ruby", "Ruby", {"ruby", "--version"}},
      {"lua", "Lua", {"lua", "-v"}},
  };
  if (windows) {
    rows.push_back({"cmd", "CMD", {"cmd", "/c", "ver"}});
  } else {
    rows.push_back({"bash", "Bash", {"bash", "--version"}});
  }
  return rows;
}

std::string FirstVersionLine(std::string_view output) {
  const std::string text = DecodeOutput(output);
  const std::string_view trimmed = text::StripPythonSpace(text);
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  if (line.size() > kVersionLineMax) {
    size_t end = kVersionLineMax;
    // Never end inside a character: back up to the start of the one cut.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
  }
  return std::string(line);
}

std::vector<CompilerInfo> ProbeCompilers(ProcessRunner& runner, bool windows,
                                         std::chrono::milliseconds timeout,
                                         const std::vector<std::string>& environment) {
  const std::vector<ProbeRow> rows = ProbeTable(windows);
  // One run per distinct command line; rows sharing one share its answer.
  std::map<std::vector<std::string>, std::optional<std::string>> versions;
  for (const ProbeRow& row : rows) versions.emplace(row.argv, std::nullopt);
  {
    std::vector<std::jthread> probes;
    probes.reserve(versions.size());
    for (auto& item : versions) {
      const std::vector<std::string>& argv = item.first;
      std::optional<std::string>& version = item.second;
      probes.emplace_back([&runner, &argv, &version, &environment, timeout]() noexcept {
        try {
          proc::ProcessSpec spec;
          spec.argv = argv;
          spec.env = environment;
          spec.timeout = timeout;
          spec.out_budget = proc::kVersionOutput;
          spec.err_budget = proc::OutputBudget{0};  // never read
          const proc::ProcessOutcome outcome = runner.Run(spec);
          if (outcome.kind == proc::ProcessOutcome::Kind::kExited && outcome.code == 0) {
            version = FirstVersionLine(outcome.out);
          }
        } catch (...) {
          // A probe that cannot even be run is a tool that is not there.
        }
      });
    }
  }  // every probe thread is joined here
  std::vector<CompilerInfo> out;
  for (const ProbeRow& row : rows) {
    const std::optional<std::string>& version = versions.at(row.argv);
    if (version) out.push_back({row.id, row.name, *version});
  }
  return out;
}

}  // namespace quillon::venv
