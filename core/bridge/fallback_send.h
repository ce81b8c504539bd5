// The HTTP fallback of a private reply: the whole reply posted as one
// message to the network's REST API when ending its stream failed.
//
// Safety contract: one POST through the given HttpClient (its URL checks
// apply: https, or plain http to loopback only); no redirect is followed,
// so the message body never goes to a second address; nothing is logged
// here and failure texts carry no body.
#ifndef QUILLON_CORE_BRIDGE_FALLBACK_SEND_H_
#define QUILLON_CORE_BRIDGE_FALLBACK_SEND_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/net/http_client.h"

namespace quillon::bridge {

inline constexpr double kFallbackTimeoutSec = 10;

// POSTs `body` (JSON) to server_url + "/api/v1/chat/messages" (joined as
// given, no slash added or removed). OK for a 2xx answer; otherwise a
// failure whose text names the status or the transport error. Once process
// exit has begun (process_exit.h), the send ends at the exit's deadline;
// it also ends as soon as `cancelled` (when given) answers true, as it does
// once the bridge has been stopped.
Status PostFallbackMessage(net::HttpClient& client, std::string_view server_url, std::string body,
                           double timeout_sec = kFallbackTimeoutSec,
                           std::function<bool()> cancelled = nullptr);

}  // namespace quillon::bridge

#endif  // QUILLON_CORE_BRIDGE_FALLBACK_SEND_H_
