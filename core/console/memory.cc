#include "core/console/memory.h"

#include <chrono>

#include "core/base/file_io.h"
#include "core/base/strings.h"
#include "core/proc/subprocess.h"

namespace quillon::console {

std::optional<std::string> SystemMemorySource::ProcStatus() {
  Result<std::string> bytes = ReadFile("/proc/self/status");
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> SystemMemorySource::PsRss(int pid) {
  proc::ProcessSpec spec;
  spec.argv = {"ps", "-o", "rss=", "-p", std::to_string(pid)};
  spec.timeout = std::chrono::milliseconds(5000);
  proc::ProcessOutcome outcome = proc::RunProcess(spec);
  if (outcome.kind != proc::ProcessOutcome::Kind::kExited) return std::nullopt;
  return outcome.out;
}

std::optional<long long> ParseVmRssKb(std::string_view status) {
  for (std::string_view line : text::SplitLines(status)) {
    constexpr std::string_view kKey = "VmRSS:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view rest = text::StripPythonSpace(line.substr(kKey.size()));
    const size_t blank = rest.find_first_of(" \t");
    std::string_view number = rest.substr(0, blank);
    std::string_view unit = blank == std::string_view::npos
                                ? std::string_view()
                                : text::StripPythonSpace(rest.substr(blank));
    if (!text::AllAsciiDigits(number) || (unit != "kB" && !unit.empty())) return std::nullopt;
    return text::ParseInt(number);
  }
  return std::nullopt;
}

std::optional<long long> ParsePsRssKb(std::string_view output) {
  std::string_view rest = text::StripPythonSpace(output);
  size_t end = 0;
  while (end < rest.size() && !text::IsPythonSpace(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (!text::AllAsciiDigits(field)) return std::nullopt;
  return text::ParseInt(field);
}

double KilobytesToMegabytes(long long kb) {
  // Tenths of a megabyte: kb * 10 / 1024, rounded half to even, in exact
  // integer arithmetic (a double quotient could land beside the tie).
  const bool negative = kb < 0;
  const unsigned long long magnitude = negative ? static_cast<unsigned long long>(-(kb + 1)) + 1
                                                : static_cast<unsigned long long>(kb);
  const unsigned long long whole = magnitude / 1024;  // keeps * 10 from overflowing
  const unsigned long long rem = magnitude % 1024;
  unsigned long long tenths = whole * 10 + rem * 10 / 1024;
  const unsigned long long left = rem * 10 % 1024;
  if (left * 2 > 1024 || (left * 2 == 1024 && tenths % 2 == 1)) ++tenths;
  const double value = static_cast<double>(tenths) / 10.0;
  return negative ? -value : value;
}

std::optional<double> CurrentRssMegabytes(MemorySource& source, int pid) {
  if (std::optional<std::string> status = source.ProcStatus()) {
    if (std::optional<long long> kb = ParseVmRssKb(*status)) return KilobytesToMegabytes(*kb);
  }
  if (std::optional<std::string> out = source.PsRss(pid)) {
    if (std::optional<long long> kb = ParsePsRssKb(*out)) return KilobytesToMegabytes(*kb);
  }
  return std::nullopt;
}

}  // namespace quillon::console
