#include "core/proc/port_occupants.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quillon::proc {
namespace {

using Pids = std::vector<std::string>;

TEST(PortOccupantsTest, LsofListeners) {
  const struct {
    const char* name;
    std::string output;
    int port;
    Pids want;
  } cases[] = {
      {"ipv4 and ipv6 of one process", "p123\nn127.0.0.1:8080\nn[::1]:8080\n", 8080, {"123"}},
      {"two processes", "p1\nf3\nn*:80\np22\nf4\nn*:80\n", 80, {"1", "22"}},
      {"other port only", "p1\nn*:8080\n", 80, {}},
      {"connection is no listener", "p7\nn127.0.0.1:5000->127.0.0.1:80\n", 80, {}},
      {"name before any process", "n*:80\np9\n", 80, {}},
      {"pid not a number", "pabc\nn*:80\n", 80, {}},
      {"crlf lines", "p5\r\nn*:443\r\n", 443, {"5"}},
      {"empty", "", 80, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLsofListeners(c.output, c.port), c.want) << "case: " << c.name;
  }
}

TEST(PortOccupantsTest, NetstatListeners) {
  const std::string table =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       400\r\n"
      "  TCP    0.0.0.0:8080           0.0.0.0:0              LISTENING       500\r\n"
      "  TCP    [::]:8080              [::]:0                 LISTENING       500\r\n"
      "  TCP    127.0.0.1:51000        127.0.0.1:80           ESTABLISHED     600\r\n"
      "  UDP    0.0.0.0:80             *:*                                    700\r\n";
  EXPECT_EQ(ParseNetstatListeners(table, 80), Pids({"400"}));
  EXPECT_EQ(ParseNetstatListeners(table, 8080), Pids({"500"}));
  EXPECT_EQ(ParseNetstatListeners(table, 51000), Pids());
  EXPECT_EQ(ParseNetstatListeners(table, 8), Pids());
}

TEST(PortOccupantsTest, ProcNetListeners) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 "
      "111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000  0 "
      "222 1 0000000000000000 100 0 0 10 0\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 "
      "333 1 0000000000000000 100 0 0 10 0\n";
  EXPECT_EQ(ParseProcNetListeners(table, 8080), Pids({"111"}));
  EXPECT_EQ(ParseProcNetListeners(table, 80), Pids({"333"}));
  EXPECT_EQ(ParseProcNetListeners(table, 50000), Pids());
}

TEST(PortOccupantsTest, CommandMentionsPort) {
  const struct {
    const char* cmd;
    const char* port;
    bool want;
  } cases[] = {
      {"python3 -m http.server 80", "80", true},
      {"python3 -m http.server 8080", "80", false},
      {"serve --port=80 .", "80", true},
      {"node app80.js", "80", true},
      {"node server.js 1080", "80", false},
      {"run 8080 and 80", "80", true},
      {"", "80", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandMentionsPort(c.cmd, c.port), c.want) << c.cmd << " / " << c.port;
  }
}

// A child process that listens on a fresh loopback port; it reports the
// port through a pipe and then waits to be signalled.
struct Listener {
  pid_t pid = -1;
  int port = 0;
};

Listener StartListener(bool ignore_term) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0) _exit(1);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  Listener l;
  l.pid = pid;
  if (::read(fds[0], &l.port, sizeof l.port) != sizeof l.port) l.port = 0;
  ::close(fds[0]);
  return l;
}

int ConnectTo(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The signal that ended `pid`, waiting for it.
int EndingSignal(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(PortOccupantsTest, FreesListenerNotClient) {
  const Listener l = StartListener(/*ignore_term=*/false);
  ASSERT_GT(l.port, 0);
  // This test process is a connected client of the port: it must survive.
  const int client = ConnectTo(l.port);
  ASSERT_GE(client, 0);
  FreeOptions options;
  EXPECT_EQ(ListListeners(l.port, options), Pids({std::to_string(l.pid)}));
  EXPECT_EQ(FreePort(l.port, options), Pids({std::to_string(l.pid)}));
  EXPECT_EQ(EndingSignal(l.pid), SIGTERM);
  ::close(client);
}

TEST(PortOccupantsTest, KillsListenerThatIgnoresTerm) {
  const Listener l = StartListener(/*ignore_term=*/true);
  ASSERT_GT(l.port, 0);
  FreeOptions options;
  options.grace = std::chrono::milliseconds(300);
  EXPECT_EQ(FreePort(l.port, options), Pids({std::to_string(l.pid)}));
  EXPECT_EQ(EndingSignal(l.pid), SIGKILL);
}

TEST(PortOccupantsTest, FindsListenerThroughProcWithoutLsof) {
  const Listener l = StartListener(/*ignore_term=*/false);
  ASSERT_GT(l.port, 0);
  const int client = ConnectTo(l.port);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-quillon", 1);
  const Pids found = ListListeners(l.port, FreeOptions());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, Pids({std::to_string(l.pid)}));
  ::kill(l.pid, SIGKILL);
  EndingSignal(l.pid);
  if (client >= 0) ::close(client);
}

TEST(PortOccupantsTest, NothingListensOnOutOfRangePorts) {
  FreeOptions options;
  EXPECT_TRUE(FreePort(0, options).empty());
  EXPECT_TRUE(FreePort(70000, options).empty());
  EXPECT_TRUE(FreePort(-1, options).empty());
}

}  // namespace
}  // namespace quillon::proc
