/*
 * Finds and ends the processes that listen on a TCP port. ListListeners asks lsof (or netstat -ano
 * when options.windows is set) and parses its output; when lsof cannot be started it falls back to
 * /proc/net/tcp and tcp6 plus each process's descriptors. FreePort and FreePortSparing drop this
 * process's own pid, then hand the rest to FreePosix or FreeWindows. Both ask politely first, wait
 * up to options.grace, and force only those that still hold the port. DescribeListener reads /proc
 * to tell a caller's filter what a listener is and whether it descends from this process.
 */
#include "core/proc/port_occupants.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "core/base/file_io.h"
#include "core/base/path_contain.h"
#include "core/base/strings.h"
#include "core/proc/subprocess.h"

namespace quillon::proc {
namespace {

using text::AllAsciiDigits;
using text::IsAsciiDigit;

// Splits on spaces and the control characters tab through carriage return; runs of blanks produce
// no empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Each pass skips the blanks, then takes one field; a line of blanks alone yields nothing.
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The text after the last colon of an address ("0.0.0.0:80", "[::]:80").
std::string_view PortOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

// A linear search keeps first-seen order, which is enough for the few entries one port yields.
void AddOnce(std::vector<std::string>* list, std::string_view item) {
  if (std::find(list->begin(), list->end(), item) == list->end()) list->emplace_back(item);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Processes holding one of the socket `inodes`, found through /proc/*/fd.
std::vector<std::string> PidsHoldingSockets(const std::vector<std::string>& inodes) {
  // Returns the pids as the decimal names of their /proc directories.
  std::vector<std::string> pids;
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    // Only all-digit entries are processes; "self", "net" and the like are skipped.
    const std::string pid = entry->d_name;
    if (!AllAsciiDigits(pid)) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (dirent* fd = ::readdir(fds)) {
      char target[128];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view text(target, static_cast<size_t>(n));
      // "socket:[" is 8 characters and "]" one more, so size above 9 leaves at least one inode
      // character; "socket:[4711]" gives "4711".
      if (text.size() > 9 && text.substr(0, 8) == "socket:[" && text.back() == ']' &&
          std::find(inodes.begin(), inodes.end(), text.substr(8, text.size() - 9)) !=
              inodes.end()) {
        AddOnce(&pids, pid);
        // One matching descriptor is enough, so the rest of this process's descriptors are not
        // read.
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pids;
}

std::vector<std::string> ListThroughProc(int port) {
  std::vector<std::string> inodes;
  // IPv4 and IPv6 listeners are kept in separate tables; a table that cannot be read is skipped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const Result<std::string> text = ReadFile(table); text.ok()) {
      for (const std::string& inode : ParseProcNetListeners(*text, port)) AddOnce(&inodes, inode);
    }
  }
  return PidsHoldingSockets(inodes);
}

// Still running (a zombie has already let go of its sockets).
bool Alive(pid_t pid) {
  // A failing kill(pid, 0) means gone or not ours to signal, and both count as not alive.
  if (::kill(pid, 0) != 0) return false;
  const Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // An unreadable stat keeps the process counted as alive, so it is not dropped early.
  if (!stat.ok()) return true;
  const size_t close = stat->rfind(')');
  // The state letter sits two characters after the command's closing parenthesis, as in "(sh) Z".
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

std::optional<pid_t> PidOf(std::string_view text) {
  const auto value = text::ParseIntBlanksAround(text);
  // 0 and negative values would signal whole process groups.
  if (!value || *value <= 0 || *value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*value);
}

// Bounded by list_timeout, the same limit the listing uses.
ProcessOutcome Taskkill(std::vector<std::string> argv, const FreeOptions& options) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = options.list_timeout;
  return RunProcess(spec);
}

// Each listener is asked to end (taskkill without /F closes its windows) and
// forced only if it still listens after the grace; one that cannot be asked
// (a console program has no window to close) is forced at once.
std::vector<std::string> FreeWindows(int port, const std::vector<std::string>& pids,
                                     const FreeOptions& options) {
  std::vector<std::string> asked, waiting, force;
  for (const std::string& pid : pids) {
    const ProcessOutcome polite = Taskkill({"taskkill", "/PID", pid}, options);
    // That it ran is what counts as told to end, whatever its status.
    if (polite.kind != ProcessOutcome::Kind::kExited) continue;
    // A nonzero code means the polite request was refused, so that pid goes straight to the forced
    // list.
    asked.push_back(pid);
    (polite.code == 0 ? waiting : force).push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.grace;
  // The first check comes 250 ms in, and the deadline is tested only after pruning, so one last
  // look always happens.
  while (!waiting.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::vector<std::string> still = ListListeners(port, options);
    std::erase_if(waiting, [&](const std::string& pid) {
      return std::find(still.begin(), still.end(), pid) == still.end();
    });
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  force.insert(force.end(), waiting.begin(), waiting.end());
  for (const std::string& pid : force) Taskkill({"taskkill", "/F", "/PID", pid}, options);
  return asked;
}

std::vector<std::string> FreePosix(int port, const std::vector<std::string>& pids,
                                   const FreeOptions& options) {
  std::vector<std::string> killed;
  std::vector<std::pair<pid_t, std::string>> waiting;
  for (const std::string& text : pids) {
    const auto pid = PidOf(text);
    // Only pids that took SIGTERM count as ended; a bad text or a refused signal skips the pid
    // entirely.
    if (!pid || ::kill(*pid, SIGTERM) != 0) continue;
    killed.push_back(text);
    waiting.emplace_back(*pid, text);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.grace;
  while (true) {
    // Checked every 50 ms until all are gone or the grace runs out.
    std::erase_if(waiting, [](const auto& p) { return !Alive(p.first); });
    if (waiting.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waiting.empty()) return killed;
  // Only those that still hold the port are forced; one that let it go but
  // keeps running is no longer in the way.
  const std::vector<std::string> still = ListListeners(port, options);
  for (const auto& [pid, text] : waiting) {
    if (std::find(still.begin(), still.end(), text) != still.end()) ::kill(pid, SIGKILL);
  }
  return killed;
}

}  // namespace

std::vector<std::string> ParseLsofListeners(std::string_view output, int port) {
  std::vector<std::string> pids;
  const std::string want = std::to_string(port);
  std::string_view pid;
  for (std::string_view line : text::SplitLines(output)) {
    line = text::StripCSpace(line);
    if (line.empty()) continue;
    // lsof -F lines are one tag letter followed by a value: 'p' starts a process, 'n' names one of
    // its files.
    const std::string_view value = line.substr(1);
    if (line[0] == 'p') {
      // A pid that is not all digits clears the current one, so its 'n' lines are ignored.
      pid = AllAsciiDigits(value) ? value : std::string_view();
    } else if (line[0] == 'n' && !pid.empty() && value.find("->") == std::string_view::npos &&
               PortOf(value) == want) {
      AddOnce(&pids, pid);
    }
  }
  return pids;
}

std::vector<std::string> ParseNetstatListeners(std::string_view output, int port) {
  std::vector<std::string> pids;
  const std::string want = std::to_string(port);
  for (std::string_view line : text::SplitLines(output)) {
    const auto f = Fields(line);
    if (f.size() != 5 || !EqualsIgnoreCase(f[0], "TCP") || f[3] != "LISTENING") continue;
    if (PortOf(f[1]) != want || !AllAsciiDigits(f[4])) continue;
    AddOnce(&pids, f[4]);
  }
  return pids;
}

std::vector<std::string> ParseProcNetListeners(std::string_view table, int port) {
  std::vector<std::string> inodes;
  for (std::string_view line : text::SplitLines(table)) {
    const auto f = Fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    const std::string_view hex = PortOf(f[1]);
    unsigned value = 0;
    // The port is hex: "0100007F:1F90" gives 0x1F90, which is 8080.
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) continue;
    // An inode of 0 belongs to no open descriptor and could not be matched to a process.
    if (static_cast<int>(value) != port || !AllAsciiDigits(f[9]) || f[9] == "0") continue;
    AddOnce(&inodes, f[9]);
  }
  return inodes;
}

bool CommandMentionsPort(std::string_view command, std::string_view port_text) {
  if (port_text.empty()) return false;
  for (size_t at = command.find(port_text); at != std::string_view::npos;
       at = command.find(port_text, at + 1)) {
    const size_t end = at + port_text.size();
    // Matches count only when they are not part of a longer number: "8080" matches in
    // "--port=8080" but not in "18080" or "80801".
    const bool digit_before = at > 0 && IsAsciiDigit(command[at - 1]);
    const bool digit_after = end < command.size() && IsAsciiDigit(command[end]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

std::vector<std::string> ListListeners(int port, const FreeOptions& options) {
  // Anything outside 1 to 65535 is no TCP port, so nothing is listed.
  if (port < 1 || port > 65535) return {};
  ProcessSpec spec;
  spec.timeout = options.list_timeout;
  if (options.windows) {
    spec.argv = {"netstat", "-ano"};
  } else {
    spec.argv = {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fpn"};
  }
  const ProcessOutcome run = RunProcess(spec);
  // Only a failed start falls back; lsof running and finding nothing still parses as an empty
  // list.
  if (run.kind == ProcessOutcome::Kind::kSpawnFailed && !options.windows) {
    return ListThroughProc(port);  // no lsof here (a minimal system, Termux)
  }
  // A timed-out or killed listing gives no answer rather than a partial one.
  if (run.kind != ProcessOutcome::Kind::kExited) return {};
  return options.windows ? ParseNetstatListeners(run.out, port) : ParseLsofListeners(run.out, port);
}

std::vector<std::string> FreePort(int port, const FreeOptions& options) {
  std::vector<std::string> pids = ListListeners(port, options);
  const std::string self = std::to_string(::getpid());
  // This process is never asked to end itself, even when it holds the port.
  std::erase(pids, self);
  if (pids.empty()) return {};
  return options.windows ? FreeWindows(port, pids, options) : FreePosix(port, pids, options);
}

namespace {

// The parent of `pid` from /proc/<pid>/stat (after the command's closing
// parenthesis: state, then the parent id).
std::optional<pid_t> ParentOf(pid_t pid) {
  const Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  const size_t close = stat->rfind(')');
  // After ")" come a space, the state, a space, then the parent id, so close + 4 is where the
  // parent id starts.
  if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
  const std::string_view rest = std::string_view(*stat).substr(close + 4);
  return PidOf(rest.substr(0, rest.find(' ')));
}

std::string LinkTarget(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  // A target that fills the whole buffer may be cut short, so it is reported as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

ListenerInfo DescribeListener(const std::string& pid_text) {
  ListenerInfo info;
  info.pid = pid_text;
  const auto pid = PidOf(pid_text);
  // With no valid pid, only the text is filled in; each /proc read below that fails leaves its
  // field empty.
  if (!pid) return info;
  const std::string dir = "/proc/" + std::to_string(*pid);
  if (const Result<std::string> comm = ReadFile(dir + "/comm"); comm.ok()) {
    info.program = std::string(text::StripCSpace(*comm));
  }
  info.cwd = LinkTarget(dir + "/cwd");
  const pid_t self = ::getpid();
  std::optional<pid_t> at = ParentOf(*pid);
  // Climbs at most 64 ancestors and stops at pid 1 or an unreadable stat; `ours` is set only when
  // this process is found above the listener.
  for (int depth = 0; at && *at > 1 && depth < 64; ++depth) {
    if (*at == self) {
      info.ours = true;
      break;
    }
    at = ParentOf(*at);
  }
  return info;
}

std::vector<std::string> FreePortSparing(int port, const FreeOptions& options,
                                         const std::function<bool(const ListenerInfo&)>& may_end,
                                         std::vector<ListenerInfo>* spared) {
  std::vector<std::string> pids = ListListeners(port, options);
  std::erase(pids, std::to_string(::getpid()));
  std::vector<std::string> chosen;
  for (const std::string& pid : pids) {
    ListenerInfo info = DescribeListener(pid);
    // `spared` is written only for listeners the filter refuses, and it must be non-null if any
    // can be refused.
    if (may_end(info)) {
      chosen.push_back(pid);
    } else {
      spared->push_back(std::move(info));
    }
  }
  if (chosen.empty()) return {};
  // Returns the pids actually asked to end, which may be fewer than those chosen.
  return options.windows ? FreeWindows(port, chosen, options) : FreePosix(port, chosen, options);
}

}  // namespace quillon::proc
