// Checks of what the messaging panel sends: the network server a start may
// connect to, the client address allowed to see the owner-binding code, and
// the history length a chat read asks for.
//
// Safety contract: pure functions over text; no input makes them read past
// their arguments, allocate without bound or throw.
#ifndef QUILLON_CORE_MIREL_PANEL_INPUT_H_
#define QUILLON_CORE_MIREL_PANEL_INPUT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace quillon::mirel {

// The network's public server, used when a start names none.
inline constexpr std::string_view kDefaultServerUrl = "https://mirel.network";

inline constexpr std::string_view kServerUrlRefused =
    "server must be an https URL (http only for a loopback host)";

// OK for an https URL with a host, or an http URL whose host is loopback
// (localhost, 127.0.0.0/8, [::1]); InvalidArgument(kServerUrlRefused) for
// anything else: other schemes, user names in the URL, blanks or control
// characters, a missing host, a port that is not a number.
Status CheckServerUrl(std::string_view url);

// True for the host part of a URL that names this machine.
bool IsLoopbackHost(std::string_view host);

// True for a peer address (as the HTTP server reports it) on this machine:
// 127.0.0.0/8, ::1, and 127.x mapped into IPv6.
bool IsLoopbackAddress(std::string_view address);

inline constexpr long long kDefaultHistoryLimit = 50;
inline constexpr std::string_view kLimitRefused = "limit must be a whole number, 0 or more";

// The `limit` query parameter of a chat read: absent or empty gives 50,
// decimal digits their value (0 keeps every message); anything else (a
// sign, a fraction, words) is InvalidArgument(kLimitRefused).
Result<long long> ParseHistoryLimit(std::optional<std::string_view> text);

// Index of the first of the last `limit` of `size` messages (0 keeps all).
std::size_t TailStart(std::size_t size, long long limit);

}  // namespace quillon::mirel

#endif  // QUILLON_CORE_MIREL_PANEL_INPUT_H_
