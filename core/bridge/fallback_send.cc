// Safety contract: see fallback_send.h.
#include "core/bridge/fallback_send.h"

#include <utility>

#include "core/bridge/process_exit.h"

namespace quillon::bridge {

Status PostFallbackMessage(net::HttpClient& client, std::string_view server_url, std::string body,
                           double timeout_sec, std::function<bool()> cancelled) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(server_url) + "/api/v1/chat/messages";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout_seconds = timeout_sec;
  request.max_body_bytes = 64 * 1024;  // the answer is not read
  request.max_redirects = 0;
  // Interpreter exit waits for this send: at most until the exit's deadline.
  request.cancelled = [cancelled = std::move(cancelled)] {
    return ExitDeadlinePassed() || (cancelled && cancelled());
  };
  Result<net::HttpResponse> reply = client.Send(request);
  if (!reply.ok()) return reply.status();
  if (reply->status < 200 || reply->status > 299) {
    return Status::Error("HTTP status " + std::to_string(reply->status));
  }
  return Status::OK();
}

}  // namespace quillon::bridge
