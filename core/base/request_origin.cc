#include "core/base/request_origin.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/base/strings.h"

namespace quillon {
namespace {

// An IP address in binary form (4 or 16 bytes), when `text` is one.
std::optional<std::string> IpBytes(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buf.data()), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buf.data()), 16);
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& bytes) {
  if (bytes.size() == 4) return static_cast<unsigned char>(bytes[0]) == 127;
  return bytes == std::string(15, '\0') + '\x01';
}

bool IsUnspecified(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> HostOfHeader(std::string_view header) {
  if (header.empty() || header.size() > 255) return std::nullopt;
  std::string_view host = header;
  std::string_view port;
  if (header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = header.substr(1, close - 1);
    std::string_view after = header.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      host = header.substr(0, colon);
      port = header.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!port.empty() && (!text::AllAsciiDigits(port) || port.size() > 5)) return std::nullopt;
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::IsAsciiDigit(c) ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return text::AsciiLower(host);
}

bool HostAllowed(std::string_view host_header, std::string_view listen_address) {
  const std::optional<std::string> host = HostOfHeader(host_header);
  if (!host) return false;
  if (*host == "localhost") return true;
  const std::optional<std::string> ip = IpBytes(*host);
  if (!ip) return false;  // a name: only the one the loopback answers to
  std::string listen = text::AsciiLower(listen_address);
  if (listen.size() >= 2 && listen.front() == '[' && listen.back() == ']') {
    listen = listen.substr(1, listen.size() - 2);
  }
  if (listen.empty()) return IsLoopback(*ip);
  if (listen == "localhost") return IsLoopback(*ip);
  const std::optional<std::string> listening = IpBytes(listen);
  if (!listening) return IsLoopback(*ip);
  if (IsUnspecified(*listening)) return true;
  return *ip == *listening;
}

bool OriginAllowed(std::string_view origin, std::string_view scheme, std::string_view host_header) {
  std::string own(scheme);
  own += "://";
  own += host_header;
  return text::AsciiLower(origin) == text::AsciiLower(own);
}

bool FetchSiteAllowed(std::string_view site) {
  const std::string value = text::AsciiLower(text::StripCSpace(site));
  return value != "cross-site" && value != "same-site";
}

bool RefererAllowed(std::string_view referer, std::string_view scheme,
                    std::string_view host_header) {
  const size_t sep = referer.find("://");
  if (sep == std::string_view::npos) return false;
  const size_t end = referer.find_first_of("/?#", sep + 3);
  return OriginAllowed(referer.substr(0, end), scheme, host_header);
}

}  // namespace quillon
