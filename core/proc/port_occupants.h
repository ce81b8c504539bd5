// Finding and ending the processes that listen on a TCP port.
//
// Only listeners count: a process that merely holds a connection to the port
// (a database client, a browser, the IDE server itself) is not an occupant.
// The server's own process is never touched. A listener is first asked to
// end (SIGTERM; on Windows taskkill without /F) and killed only if it still
// holds the port after a grace.
#ifndef QUILLON_CORE_PROC_PORT_OCCUPANTS_H_
#define QUILLON_CORE_PROC_PORT_OCCUPANTS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::proc {

// Process ids of `lsof -F pn` output whose listed names end in ":<port>",
// in order, each once, exactly as lsof printed them.
std::vector<std::string> ParseLsofListeners(std::string_view output, int port);

// Process ids of Windows `netstat -ano` lines that are TCP sockets in state
// LISTENING whose local address ends in exactly ":<port>", in order, each
// once (a listener on IPv4 and IPv6 shows up twice).
std::vector<std::string> ParseNetstatListeners(std::string_view output, int port);

// Socket inodes of /proc/net/tcp or tcp6 text that listen on `port`.
std::vector<std::string> ParseProcNetListeners(std::string_view table, int port);

// True when `command` holds `port` as a whole number: its decimal digits
// with no digit right before or after them.
bool CommandMentionsPort(std::string_view command, std::string_view port_text);

struct FreeOptions {
  bool windows = false;  // netstat + taskkill instead of lsof + signals
  std::chrono::milliseconds list_timeout{5000};
  std::chrono::milliseconds grace{1500};  // between asking to end and forcing
};

// Ends the processes listening on `port` (1..65535; others list nothing)
// and returns the ids of those that were told to end, in listing order.
std::vector<std::string> FreePort(int port, const FreeOptions& options);

// The process ids listening on `port` right now, without touching them.
std::vector<std::string> ListListeners(int port, const FreeOptions& options);

// What the system tells of a listening process (Linux /proc; empty fields
// where it tells nothing, such as for another user's process).
struct ListenerInfo {
  std::string pid;
  std::string program;  // its command name
  std::string cwd;      // its working folder
  bool ours = false;    // this process (the server) is among its ancestors
};
ListenerInfo DescribeListener(const std::string& pid);

// FreePort for the listeners that `may_end` accepts only; the others are
// left alone and appended to *spared. This process is never ended.
std::vector<std::string> FreePortSparing(int port, const FreeOptions& options,
                                         const std::function<bool(const ListenerInfo&)>& may_end,
                                         std::vector<ListenerInfo>* spared);

}  // namespace quillon::proc

#endif  // QUILLON_CORE_PROC_PORT_OCCUPANTS_H_
