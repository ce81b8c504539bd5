// The server process's current resident memory, for the status route.
//
// Safety contract: the probes only read (/proc/self/status) or run `ps`
// from an argument vector with a time limit; their output is parsed
// defensively and a probe that fails in any way passes to the next. No
// Python; callers run it without the interpreter lock.
#ifndef QUILLON_CORE_CONSOLE_MEMORY_H_
#define QUILLON_CORE_CONSOLE_MEMORY_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillon::console {

// Where the numbers come from; the tests give fakes.
class MemorySource {
 public:
  virtual ~MemorySource() = default;
  // The text of /proc/self/status, or nullopt where there is none.
  virtual std::optional<std::string> ProcStatus() = 0;
  // The output of `ps -o rss= -p PID`, or nullopt when it did not run.
  virtual std::optional<std::string> PsRss(int pid) = 0;
};

// The real probes: /proc/self/status, and `ps` with a 5 s limit.
class SystemMemorySource : public MemorySource {
 public:
  std::optional<std::string> ProcStatus() override;
  std::optional<std::string> PsRss(int pid) override;
};

// The kilobytes of the "VmRSS:" line of a /proc/PID/status text.
std::optional<long long> ParseVmRssKb(std::string_view status);

// The first white-space separated field of `ps -o rss=` output, when it is
// a whole number of kilobytes.
std::optional<long long> ParsePsRssKb(std::string_view output);

// Kilobytes as megabytes rounded to one decimal place, an exact tie going
// to the even tenth (256 kB give 0.2, 768 kB give 0.8).
double KilobytesToMegabytes(long long kb);

// The process's current resident size in megabytes: /proc first, then `ps`;
// nullopt when neither answers.
std::optional<double> CurrentRssMegabytes(MemorySource& source, int pid);

}  // namespace quillon::console

#endif  // QUILLON_CORE_CONSOLE_MEMORY_H_
