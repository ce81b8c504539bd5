#include "core/mirel/panel_input.h"

#include <limits>
#include <vector>

#include "core/base/strings.h"

namespace quillon::mirel {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// A dotted IPv4 address with four decimal parts of at most 255.
std::optional<unsigned> FirstOctetOfIpv4(std::string_view text) {
  std::vector<std::string_view> parts = text::SplitOn(text, '.');
  if (parts.size() != 4) return std::nullopt;
  unsigned first = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part.size() > 3 || !text::AllAsciiDigits(part)) return std::nullopt;
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    if (i == 0) first = value;
  }
  return first;
}

bool IsLoopbackIpv4(std::string_view text) {
  const std::optional<unsigned> first = FirstOctetOfIpv4(text);
  return first && *first == 127;
}

Status Refused() { return Status::InvalidArgument(std::string(kServerUrlRefused)); }

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return EqualsNoCase(host, "localhost") || IsLoopbackIpv4(host) || host == "[::1]";
}

bool IsLoopbackAddress(std::string_view address) {
  if (address == "::1" || IsLoopbackIpv4(address)) return true;
  constexpr std::string_view kMapped = "::ffff:";
  return StartsWithNoCase(address, kMapped) && IsLoopbackIpv4(address.substr(kMapped.size()));
}

Status CheckServerUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Refused();
  }
  bool secure = false;
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    secure = true;
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return Refused();
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return Refused();
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Refused();
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refused();
      port = after.substr(1);
      if (port.empty()) return Refused();
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return Refused();
    }
  }
  if (host.empty() || host == "[]") return Refused();
  if (!port.empty() && (port.size() > 5 || !text::AllAsciiDigits(port))) return Refused();
  if (!secure && !IsLoopbackHost(host)) return Refused();
  return Status::OK();
}

Result<long long> ParseHistoryLimit(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kDefaultHistoryLimit;
  if (!text::AllAsciiDigits(*text)) return Status::InvalidArgument(std::string(kLimitRefused));
  long long value = 0;
  for (char c : *text) {
    const int digit = c - '0';
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) {
      return std::numeric_limits<long long>::max();  // more than any list holds
    }
    value = value * 10 + digit;
  }
  return value;
}

std::size_t TailStart(std::size_t size, long long limit) {
  if (limit <= 0) return 0;
  const auto wanted = static_cast<unsigned long long>(limit);
  return size > wanted ? size - static_cast<std::size_t>(wanted) : 0;
}

}  // namespace quillon::mirel
