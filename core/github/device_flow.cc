#include "core/github/device_flow.h"

#include <chrono>
#include <cmath>

#include "core/base/json_document.h"

namespace quillon::github {
namespace {

std::string TextOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

double NumberOr(const Json& reply, const char* key, double fallback) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace

Json PostForJson(net::HttpClient& http, const std::string& url,
                 const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::vector<std::string>& redirect_origins) {
  Json data = Json::object();
  for (const auto& [key, value] : fields) data[key] = value;
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout_seconds = 30;
  request.redirect_origins = redirect_origins;
  Json failure = Json::object();
  Result<net::HttpResponse> reply = http.Send(request);
  if (!reply.ok()) {
    failure["error"] = reply.status().message();
    return failure;
  }
  if (reply->status >= 400) {
    failure["error"] = HttpErrorText(reply->status);
    return failure;
  }
  // Nested past the budget reads as not JSON: the value is walked
  // recursively later (copies, the conversion to Python).
  Json parsed = JsonNestingWithin(reply->body)
                    ? Json::parse(reply->body, nullptr, /*allow_exceptions=*/false)
                    : Json(Json::value_t::discarded);
  if (parsed.is_discarded()) {
    failure["error"] = "GitHub's reply is not valid JSON";
    return failure;
  }
  return parsed;
}

SignInResult::View SignInResult::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void SignInResult::Succeed(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.done) return;
  state_.token = std::move(token);
  state_.done = true;
}

void SignInResult::Fail(std::string error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.done) return;
  state_.error = std::move(error);
  state_.done = true;
}

StartOutcome InterpretDeviceCodeReply(const Json& reply) {
  StartOutcome out;
  out.body = Json::object();
  if (!reply.is_object()) {
    // An array, text, number or null carries no codes: nothing to poll for.
    out.status = 400;
    out.body["error"] = "GitHub's device-code reply is not a JSON object";
    out.body["oauth_unavailable"] = true;
    return out;
  }
  if (reply.contains("error")) {
    const Json& error = reply["error"];
    std::string text =
        reply.contains("error_description") ? TextOf(reply["error_description"]) : TextOf(error);
    out.status = 400;
    const std::string error_text = TextOf(error);
    if (error_text.find("Not Found") != std::string::npos ||
        error_text.find("404") != std::string::npos) {
      text = "GitHub OAuth 应用未配置，请使用 Token 方式登录";
      out.status = 404;
    }
    out.body["error"] = text;
    out.body["oauth_unavailable"] = true;
    return out;
  }
  // GitHub always sends the three codes and the two numbers; a reply
  // without a code has nothing to sign in with (an empty device code would
  // be polled for until it expired), and the browser would show nothing.
  auto refuse = [&out](const std::string& why) {
    out.status = 400;
    out.body["error"] = "GitHub's device-code reply " + why;
    out.body["oauth_unavailable"] = true;
    return out;
  };
  for (const char* key : {"device_code", "user_code", "verification_uri"}) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
      return refuse(std::string("has no ") + key);
    if (!it->is_string()) return refuse(std::string("has a ") + key + " that is not text");
  }
  // The address the browser shows as a link: GitHub's own page, never a
  // script or another scheme.
  if (reply["verification_uri"].get<std::string>().rfind("https://", 0) != 0)
    return refuse("has a verification_uri that is not an https address");
  for (const char* key : {"expires_in", "interval"}) {
    auto it = reply.find(key);
    if (it == reply.end()) continue;  // the defaults stand in
    if (!it->is_number() || !(it->get<double>() > 0) || !std::isfinite(it->get<double>()))
      return refuse(std::string("has an ") + key + " that is not a positive number");
  }
  auto member = [&](const char* key, const Json& fallback) {
    auto it = reply.find(key);
    return it == reply.end() ? fallback : *it;
  };
  out.started = true;
  out.device_code = reply["device_code"].get<std::string>();
  out.expires_in = NumberOr(reply, "expires_in", 900);
  out.interval = NumberOr(reply, "interval", 5);
  out.body["ok"] = true;
  out.body["device_code"] = out.device_code;
  out.body["user_code"] = reply["user_code"];
  out.body["verification_uri"] = reply["verification_uri"];
  out.body["expires_in"] = member("expires_in", 900);
  out.body["interval"] = member("interval", 5);
  return out;
}

std::optional<std::string> RunPollLoop(net::HttpClient& http, const Clock& clock, StopEvent& stop,
                                       const PollParams& params, SignInResult& result) {
  double poll_interval = params.interval > 5 ? params.interval : 5;
  // The code's life is counted on the steady clock (setting the system's
  // clock neither cuts the sign-in short nor keeps it polling), in seconds
  // as doubles: whatever number the reply gave stays arithmetic.
  auto now = [&clock] { return Clock::Seconds(clock.SteadyNow().time_since_epoch()).count(); };
  const double deadline = now() + params.expires_in;
  while (!stop.IsSet() && now() < deadline) {
    if (clock.WaitFor(stop, Clock::Seconds(poll_interval))) break;
    const Json reply = PostForJson(http, params.token_url,
                                   {{"client_id", params.client_id},
                                    {"device_code", params.device_code},
                                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
                                   params.redirect_origins);
    if (!reply.is_object()) {
      result.Fail("GitHub's token reply is not a JSON object");
      return std::nullopt;
    }
    if (reply.contains("access_token")) {
      // Only a token is a token: null, a number or "" stored as one would
      // pass for a sign-in and fail every later request.
      const Json& token = reply["access_token"];
      if (token.is_string() && !token.get<std::string>().empty()) {
        result.Succeed(token.get<std::string>());
        return token.get<std::string>();
      }
      result.Fail(token.is_null() || token.is_string()
                      ? "GitHub's token reply has no access_token"
                      : "GitHub's token reply has an access_token that is not text");
      return std::nullopt;
    }
    const std::string error =
        reply.contains("error") && !reply["error"].is_null() ? TextOf(reply["error"]) : "";
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      poll_interval += 5;
      continue;
    }
    if (error == "expired_token") {
      result.Fail("授权已过期，请重新尝试");
    } else if (error == "access_denied") {
      result.Fail("用户拒绝了授权");
    } else if (reply.contains("error_description") && reply["error_description"].is_string() &&
               !reply["error_description"].get<std::string>().empty()) {
      result.Fail(reply["error_description"].get<std::string>());
    } else {
      result.Fail(error.empty() ? "Unknown error" : error);
    }
    return std::nullopt;
  }
  result.Fail("授权超时");
  return std::nullopt;
}

}  // namespace quillon::github
