#include "core/run_exec_args.h"

namespace quillon {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches the option word, blanks and the port's digits at `pos`; on a
// match stores the port text's value (or -1 when it is out of range) and
// returns the position after the match, else returns npos.
size_t MatchAt(std::string_view text, size_t pos, int* port) {
  size_t p = pos;
  if (text.substr(p, 6) == "--port") {
    p += 6;
  } else if (text.substr(p, 2) == "-p") {
    p += 2;
  } else {
    return std::string_view::npos;
  }
  const size_t blanks = p;
  while (p < text.size() && IsBlank(text[p])) ++p;
  if (p == blanks) return std::string_view::npos;
  int value = 0;
  size_t digits = 0;
  while (p < text.size() && digits < 5 && IsDigit(text[p])) {
    value = value * 10 + (text[p] - '0');
    ++p;
    ++digits;
  }
  if (digits < 2) return std::string_view::npos;
  *port = value >= 10 && value <= 65535 ? value : -1;
  return p;
}

}  // namespace

std::vector<int> PortOptionPorts(std::string_view args) {
  std::vector<int> ports;
  size_t pos = 0;
  while (pos < args.size()) {
    int port = -1;
    const size_t end = MatchAt(args, pos, &port);
    if (end == std::string_view::npos) {
      ++pos;
      continue;
    }
    if (port >= 0) ports.push_back(port);
    pos = end;
  }
  return ports;
}

}  // namespace quillon
