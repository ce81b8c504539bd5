// GitHub's OAuth device flow (RFC 8628): ask for a device and user code,
// then poll for the token until the user approves or refuses, the code
// expires, an error comes back or the deadline passes. Safety contract:
// - The token is kept in the sign-in's result record only; nothing here
//   prints, logs or returns it in an error text.
// - The poll loop waits through an injected clock, so it never sleeps in
//   tests, and ends promptly when its stop event is set.
// - The result record is read by request threads while the poll thread
//   writes it: every access holds its mutex, and `done` is set last.
#ifndef QUILLON_CORE_GITHUB_DEVICE_FLOW_H_
#define QUILLON_CORE_GITHUB_DEVICE_FLOW_H_

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/github/github_api.h"
#include "core/net/http_client.h"

namespace quillon::github {

// POSTs `fields` as a JSON object to `url` (Accept and Content-Type JSON,
// 30 s) and answers the parsed reply, or {"error": text} on any failure;
// an HTTP error status gives its "HTTP Error <code>: <reason>" text. A
// redirect is followed only within `url`'s origin and `redirect_origins`
// (GitHub's configured addresses): the fields hold the device code, which
// is as good as the token to whoever polls with it.
Json PostForJson(net::HttpClient& http, const std::string& url,
                 const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::vector<std::string>& redirect_origins = {});

// One sign-in's outcome, written by its poll thread only.
class SignInResult {
 public:
  struct View {
    std::optional<std::string> token;
    bool done = false;
    std::optional<std::string> error;
  };
  View Read() const;
  void Succeed(std::string token);
  void Fail(std::string error);

 private:
  mutable std::mutex mu_;
  View state_;
};

// What the start route answers, from GitHub's device-code reply. A reply
// that is not a JSON object, lacks a device_code, user_code or
// verification_uri (missing, null, empty or not text), names a
// verification_uri that is not https, or has an expires_in or interval
// that is not a positive number is an error reply (400, oauth_unavailable)
// naming what is wrong, and no sign-in starts.
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 14 misreads Json() noexcept as throwing
struct StartOutcome {
  int status = 200;
  Json body;                // the reply for the browser
  bool started = false;     // true: a poll thread should run
  std::string device_code;  // as GitHub issued it
  double expires_in = 900;
  double interval = 5;
};
StartOutcome InterpretDeviceCodeReply(const Json& reply);

struct PollParams {
  std::string token_url;  // GitHub's web host + /login/oauth/access_token
  std::string client_id;
  std::string device_code;
  double expires_in = 900;
  double interval = 5;
  // The addresses a redirect may lead to (GitHub's web and API hosts).
  std::vector<std::string> redirect_origins;
};

// Runs the poll loop to its outcome and records it in `result`: the token
// on approval (only a non-empty text counts as one), else the error text.
// Returns the token when one was issued.
std::optional<std::string> RunPollLoop(net::HttpClient& http, const Clock& clock, StopEvent& stop,
                                       const PollParams& params, SignInResult& result);

}  // namespace quillon::github

#endif  // QUILLON_CORE_GITHUB_DEVICE_FLOW_H_
