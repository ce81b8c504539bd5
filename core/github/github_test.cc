#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/file_io.h"
#include "core/github/credential_helper.h"
#include "core/github/device_flow.h"
#include "core/github/github_api.h"
#include "core/proc/subprocess.h"
#include "core/testing/fake_clock.h"
#include "core/testing/scratch_dir.h"

namespace quillon::github {
namespace {

// Answers scripted replies in order and records every request.
class FakeHttp : public net::HttpClient {
 public:
  Result<net::HttpResponse> Send(const net::HttpRequest& request) override {
    requests.push_back(request);
    if (replies.empty()) return Status::Error("no scripted reply");
    Result<net::HttpResponse> next = replies.front();
    replies.pop_front();
    return next;
  }
  void Reply(long status, std::string body) {
    net::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    replies.push_back(r);
  }
  void Fail(std::string message) { replies.push_back(Status::Error(std::move(message))); }
  std::deque<Result<net::HttpResponse>> replies;
  std::vector<net::HttpRequest> requests;
};

std::string Header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

TEST(GithubApi, SignInStatusClassifiesByStatusCode) {
  FakeHttp http;
  EXPECT_EQ(SignInStatus(http, "https://api", "", "oauth").body.dump(),
            R"({"authenticated":false,"method":""})");
  EXPECT_TRUE(http.requests.empty());

  http.Reply(200, R"({"login":"ada","avatar_url":"https://a/1.png"})");
  ApiReply ok = SignInStatus(http, "https://api/", "tok", "");
  EXPECT_EQ(
      ok.body.dump(),
      R"({"authenticated":true,"method":"token","username":"ada","avatar_url":"https://a/1.png"})");
  EXPECT_EQ(http.requests[0].url, "https://api/user");
  EXPECT_EQ(Header(http.requests[0], "Authorization"), "token tok");

  http.Reply(401, "{}");
  EXPECT_EQ(SignInStatus(http, "https://api", "tok", "oauth").body.dump(),
            R"({"authenticated":false,"method":"oauth","error":"Token 已失效"})");

  // Digits in an error text do not make a 401, and no reply is no sign-in.
  http.Fail("connect to 10.0.0.401 failed");
  EXPECT_EQ(
      SignInStatus(http, "https://api", "tok", "").body.dump(),
      R"({"authenticated":false,"method":"token","error":"验证失败: connect to 10.0.0.401 failed"})");
  http.Reply(503, "");
  EXPECT_EQ(SignInStatus(http, "https://api", "tok", "oauth").body["error"],
            "验证失败: HTTP Error 503: Service Unavailable");

  // A reply without the account's login says nothing about the token.
  for (const char* body : {"{}", R"({"login":null})", R"({"login":""})", R"({"login":7})"}) {
    http.Reply(200, body);
    EXPECT_EQ(
        SignInStatus(http, "https://api", "tok", "oauth").body.dump(),
        R"({"authenticated":false,"method":"oauth","error":"验证失败: GitHub's reply names no login"})")
        << body;
  }
  http.Reply(200, R"({"login":"ada","avatar_url":{"x":1}})");
  EXPECT_EQ(SignInStatus(http, "https://api", "tok", "oauth").body["avatar_url"], "");
}

TEST(GithubApi, RepoListsSummarizeOrderAndCut) {
  FakeHttp http;
  const std::string long_text(130, 'd');
  http.Reply(200, R"([
    {"full_name":"a/old","name":"old","owner":{"login":"a"},"updated_at":"2024-01-01T00:00:00Z","description":")" +
                      long_text + R"("},
    {"full_name":"a/none","name":"none","owner":null,"description":null},
    {"full_name":"a/new","name":"new","private":true,"updated_at":"2025-06-01T00:00:00Z","clone_url":null},
    {"full_name":"a/tie","name":"tie","updated_at":"2024-01-01T00:00:00Z","description":"中文"}])");
  ApiReply reply = OwnRepos(http, "https://api", "tok", ListQuery{});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& repos = reply.body["repos"];
  ASSERT_EQ(repos.size(), 4u);
  EXPECT_EQ(repos[0]["name"], "new");
  EXPECT_EQ(repos[0]["private"], true);
  EXPECT_TRUE(repos[0]["clone_url"].is_null());  // copied as GitHub sent it
  EXPECT_EQ(repos[1]["name"], "old");            // equal stamps keep GitHub's order
  EXPECT_EQ(repos[1]["description"], std::string(120, 'd'));
  EXPECT_EQ(repos[2]["name"], "tie");
  EXPECT_EQ(repos[2]["description"], "中文");
  EXPECT_EQ(repos[3]["name"], "none");
  EXPECT_EQ(repos[3]["owner"], "");
  EXPECT_EQ(repos[3]["description"], "");
  EXPECT_EQ(repos[0].dump().substr(0, 40), R"({"full_name":"a/new","name":"new","owner)");
  EXPECT_EQ(http.requests[0].url,
            "https://api/user/repos?type=owner&sort=updated&per_page=100&page=1");
  EXPECT_EQ(Header(http.requests[0], "Accept"), "application/vnd.github+json");
}

TEST(GithubApi, ListingErrors) {
  struct Case {
    const char* name;
    bool own;
    std::string token, user;
    ListQuery query;
    std::optional<std::pair<long, std::string>> github;  // scripted reply, if contacted
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no token", true, "", "", {}, std::nullopt, 401, "未登录，请先授权"},
      {"revoked",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{401, ""},
       401,
       "Token 已失效，请重新授权"},
      {"own 404 is 500",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{404, ""},
       500,
       "获取仓库列表失败: HTTP Error 404: Not Found"},
      {"not a list",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{200, "[1]"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
      {"bad per_page",
       true,
       "t",
       "",
       {"x", "1", "updated", "owner"},
       std::nullopt,
       400,
       "per_page must be an integer"},
      {"bad type",
       true,
       "t",
       "",
       {"100", "1", "updated", "owner&x=1"},
       std::nullopt,
       400,
       "type must be one of all, owner, public, private, member"},
      {"blank user", false, "", "  ", {}, std::nullopt, 400, "请输入 GitHub 用户名"},
      {"path in user", false, "", "../user", {}, std::nullopt, 400, "GitHub 用户名无效"},
      {"unknown user",
       false,
       "",
       " ghost ",
       {},
       std::pair<long, std::string>{404, ""},
       404,
       "用户 ghost 不存在或无公开仓库"},
      {"bad sort",
       false,
       "",
       "ada",
       {"100", "1", "stars", "owner"},
       std::nullopt,
       400,
       "sort must be one of created, updated, pushed, full_name"},
      {"forbidden",
       false,
       "",
       "ada",
       {},
       std::pair<long, std::string>{403, ""},
       500,
       "获取仓库列表失败: HTTP Error 403: Forbidden"},
      // A member of another type than GitHub gives it: no repository.
      {"owner a text",
       false,
       "",
       "ada",
       {},
       std::pair<long, std::string>{200, R"([{"name":"r","owner":"ada"}])"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
      {"login a number",
       false,
       "",
       "ada",
       {},
       std::pair<long, std::string>{200, R"([{"name":"r","owner":{"login":5}}])"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
      {"name an object",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{200, R"([{"name":{"x":1}}])"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
      {"private a text",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{200, R"([{"name":"r","private":"yes"}])"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
      {"description a number",
       true,
       "t",
       "",
       {},
       std::pair<long, std::string>{200, R"([{"name":"r","description":5}])"},
       500,
       "获取仓库列表失败: GitHub's reply is not a list of repositories"},
  };
  for (const Case& c : cases) {
    FakeHttp http;
    if (c.github) http.Reply(c.github->first, c.github->second);
    ApiReply reply = c.own ? OwnRepos(http, "https://api", c.token, c.query)
                           : PublicRepos(http, "https://api", c.user, c.query);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body["error"], c.error) << c.name;
    EXPECT_EQ(reply.body["repos"], Json::array()) << c.name;
    EXPECT_EQ(http.requests.size(), c.github ? 1u : 0u) << c.name;
  }
}

TEST(GithubApi, PublicListingRequest) {
  FakeHttp http;
  http.Reply(200, "[]");
  ListQuery query;
  query.per_page = " 500 ";
  query.sort = "full_name";
  EXPECT_EQ(PublicRepos(http, "https://api", " Ada-L ", query).body.dump(), R"({"repos":[]})");
  EXPECT_EQ(http.requests[0].url,
            "https://api/users/Ada-L/repos?per_page=100&sort=full_name&type=owner");
  EXPECT_EQ(Header(http.requests[0], "Authorization"), "<none>");
  // The client names itself; the listing adds no User-Agent of its own.
  EXPECT_EQ(Header(http.requests[0], "User-Agent"), "<none>");
  EXPECT_EQ(Header(http.requests[0], "Accept"), "application/vnd.github+json");
  EXPECT_EQ(Header(http.requests[0], "X-GitHub-Api-Version"), "2022-11-28");
}

TEST(GithubApi, EveryApiRequestAsksForGithubJsonOfOneApiVersion) {
  FakeHttp http;
  http.Reply(200, R"({"login":"ada"})");
  http.Reply(200, "[]");
  http.Reply(200, "[]");
  SignInStatus(http, "https://api", "tok", "");
  OwnRepos(http, "https://api", "tok", ListQuery{});
  PublicRepos(http, "https://api", "ada", ListQuery{});
  ASSERT_EQ(http.requests.size(), 3u);
  for (const net::HttpRequest& r : http.requests) {
    EXPECT_EQ(Header(r, "Accept"), "application/vnd.github+json") << r.url;
    EXPECT_EQ(Header(r, "X-GitHub-Api-Version"), kApiVersion) << r.url;
  }
  EXPECT_EQ(Header(http.requests[0], "Authorization"), "token tok");
  EXPECT_EQ(Header(http.requests[1], "Authorization"), "token tok");
}

TEST(GithubApi, AReplyFromAnotherHostSaysNothingAboutTheToken) {
  FakeHttp http;
  net::HttpResponse elsewhere;
  elsewhere.status = 200;
  elsewhere.body = R"({"login":"mallory"})";
  elsewhere.final_url = "https://evil.example/user";
  http.replies.push_back(elsewhere);
  EXPECT_EQ(
      SignInStatus(http, "https://api.github.com", "tok", "oauth").body.dump(),
      R"({"authenticated":false,"method":"oauth","error":"验证失败: GitHub redirected the request to another host"})");
  elsewhere.status = 401;
  http.replies.push_back(elsewhere);
  EXPECT_EQ(SignInStatus(http, "https://api.github.com", "tok", "").body["error"],
            "验证失败: GitHub redirected the request to another host");
  elsewhere.status = 200;
  elsewhere.body = "[]";
  http.replies.push_back(elsewhere);
  ApiReply own = OwnRepos(http, "https://api.github.com", "tok", ListQuery{});
  EXPECT_EQ(own.status, 500);
  EXPECT_EQ(own.body["error"], "获取仓库列表失败: GitHub redirected the request to another host");
  // A redirect the client refused to follow is the same failure.
  http.Fail(net::kRedirectedElsewhereText);
  EXPECT_EQ(SignInStatus(http, "https://api.github.com", "tok", "").body["error"],
            "验证失败: GitHub redirected the request to another host");
  // Every request keeps to the origin it was sent to.
  for (const net::HttpRequest& r : http.requests) {
    EXPECT_EQ(r.redirect_origins, std::vector<std::string>{r.url}) << r.url;
  }
  // A redirect within GitHub's API host is GitHub's own answer.
  elsewhere.body = R"({"login":"ada"})";
  elsewhere.final_url = "https://api.github.com:443/user";
  http.replies.push_back(elsewhere);
  EXPECT_EQ(SignInStatus(http, "https://api.github.com", "tok", "").body["authenticated"], true);
}

TEST(GithubApi, UserNames) {
  for (const char* good :
       {"a", "ada", "Ada-Lovelace", "a1-b2", "x234567890123456789012345678901234567890"}) {
    EXPECT_EQ(IsGithubUserName(good), std::string(good).size() <= 39) << good;
  }
  for (const char* bad : {"", "-a", "a-", "a--b", "a b", "a/b", "a?b", "ä"})
    EXPECT_FALSE(IsGithubUserName(bad)) << bad;
}

TEST(DeviceFlow, StartReplies) {
  struct Case {
    const char* reply;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {R"({"error":"HTTP Error 404: Not Found"})", 404,
       R"({"error":"GitHub OAuth 应用未配置，请使用 Token 方式登录","oauth_unavailable":true})"},
      {R"({"error":"bad","error_description":"Bad client"})", 400,
       R"({"error":"Bad client","oauth_unavailable":true})"},
      {R"({"error":"unreachable"})", 400, R"({"error":"unreachable","oauth_unavailable":true})"},
      {"[]", 400,
       R"({"error":"GitHub's device-code reply is not a JSON object","oauth_unavailable":true})"},
      {R"("dc")", 400,
       R"({"error":"GitHub's device-code reply is not a JSON object","oauth_unavailable":true})"},
      {"null", 400,
       R"({"error":"GitHub's device-code reply is not a JSON object","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://v","interval":2})",
       200,
       R"({"ok":true,"device_code":"dc","user_code":"AB-CD","verification_uri":"https://v","expires_in":900,"interval":2})"},
      // A reply without what a sign-in needs names the member it lacks.
      {"{}", 400,
       R"({"error":"GitHub's device-code reply has no device_code","oauth_unavailable":true})"},
      {R"({"device_code":"dc"})", 400,
       R"({"error":"GitHub's device-code reply has no user_code","oauth_unavailable":true})"},
      {R"({"device_code":null,"user_code":null,"verification_uri":null})", 400,
       R"({"error":"GitHub's device-code reply has no device_code","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"","verification_uri":"https://v"})", 400,
       R"({"error":"GitHub's device-code reply has no user_code","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"U"})", 400,
       R"({"error":"GitHub's device-code reply has no verification_uri","oauth_unavailable":true})"},
      {R"({"device_code":7,"user_code":"U","verification_uri":"https://v"})", 400,
       R"({"error":"GitHub's device-code reply has a device_code that is not text","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"U","verification_uri":"javascript:alert"})", 400,
       R"({"error":"GitHub's device-code reply has a verification_uri that is not an https address","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"U","verification_uri":"https://v","expires_in":null})",
       400,
       R"({"error":"GitHub's device-code reply has an expires_in that is not a positive number","oauth_unavailable":true})"},
      {R"({"device_code":"dc","user_code":"U","verification_uri":"https://v","interval":"5"})", 400,
       R"({"error":"GitHub's device-code reply has an interval that is not a positive number","oauth_unavailable":true})"},
  };
  for (const Case& c : cases) {
    const StartOutcome out = InterpretDeviceCodeReply(Json::parse(c.reply));
    EXPECT_EQ(out.status, c.status) << c.reply;
    EXPECT_EQ(out.body.dump(), c.body) << c.reply;
    EXPECT_EQ(out.started, c.status == 200);
  }
}

TEST(DeviceFlow, PostForJsonSendsTwoHeadersAndNamesHttpErrors) {
  FakeHttp http;
  http.Reply(404, "nope");
  const Json reply =
      PostForJson(http, "https://web/login/device/code", {{"client_id", "c"}, {"scope", "repo"}});
  EXPECT_EQ(reply.dump(), R"({"error":"HTTP Error 404: Not Found"})");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].method, "POST");
  EXPECT_EQ(http.requests[0].body, R"({"client_id":"c","scope":"repo"})");
  ASSERT_EQ(http.requests[0].headers.size(), 2u);
  EXPECT_EQ(http.requests[0].headers[0].name, "Accept");
  EXPECT_EQ(http.requests[0].headers[1].name, "Content-Type");
}

TEST(DeviceFlow, PollLoopOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // token endpoint replies, in order ("!" = network failure)
    double interval;
    std::optional<std::string> token;
    std::optional<std::string> error;
    std::vector<double> waits;
  };
  const Case cases[] = {
      {"approved after pending",
       {R"({"error":"authorization_pending"})", R"({"access_token":"gho_x"})"},
       2,
       "gho_x",
       std::nullopt,
       {5, 5}},
      {"slow down grows",
       {R"({"error":"slow_down"})", R"({"error":"slow_down"})", R"({"access_token":"t"})"},
       5,
       "t",
       std::nullopt,
       {5, 10, 15}},
      {"expired", {R"({"error":"expired_token"})"}, 5, std::nullopt, "授权已过期，请重新尝试", {5}},
      {"denied", {R"({"error":"access_denied"})"}, 5, std::nullopt, "用户拒绝了授权", {5}},
      {"described", {R"({"error":"x","error_description":"Nope"})"}, 5, std::nullopt, "Nope", {5}},
      {"nothing", {R"({})"}, 5, std::nullopt, "Unknown error", {5}},
      // Only a non-empty text is a token; odd members say no more than none.
      {"null token",
       {R"({"access_token":null})"},
       5,
       std::nullopt,
       "GitHub's token reply has no access_token",
       {5}},
      {"empty token",
       {R"({"access_token":""})"},
       5,
       std::nullopt,
       "GitHub's token reply has no access_token",
       {5}},
      {"number token",
       {R"({"access_token":12})"},
       5,
       std::nullopt,
       "GitHub's token reply has an access_token that is not text",
       {5}},
      {"null error",
       {R"({"error":null,"error_description":null})"},
       5,
       std::nullopt,
       "Unknown error",
       {5}},
      {"no object", {"[1]"}, 5, std::nullopt, "GitHub's token reply is not a JSON object", {5}},
      {"network", {"!"}, 5, std::nullopt, "no route", {5}},
      {"interval above floor", {R"({"access_token":"t"})"}, 7, "t", std::nullopt, {7}},
  };
  for (const Case& c : cases) {
    FakeHttp http;
    for (const std::string& r : c.replies) {
      if (r == "!") {
        http.Fail("no route");
      } else {
        http.Reply(200, r);
      }
    }
    test::FakeClock clock;  // time moves only when the loop waits
    StopEvent stop;
    SignInResult result;
    const PollParams params{
        "https://web/login/oauth/access_token", "cid", "dc", 900, c.interval, {}};
    EXPECT_EQ(RunPollLoop(http, clock, stop, params, result), c.token) << c.name;
    const SignInResult::View view = result.Read();
    EXPECT_TRUE(view.done) << c.name;
    EXPECT_EQ(view.token, c.token) << c.name;
    EXPECT_EQ(view.error, c.error) << c.name;
    EXPECT_EQ(clock.Waits(), c.waits) << c.name;
    EXPECT_EQ(
        http.requests[0].body,
        R"({"client_id":"cid","device_code":"dc","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
  }
}

TEST(DeviceFlow, DeadlineAndStopEndInTimeout) {
  FakeHttp http;
  for (int i = 0; i < 10; ++i) http.Reply(200, R"({"error":"authorization_pending"})");
  test::FakeClock clock;
  StopEvent stop;
  SignInResult result;
  EXPECT_EQ(RunPollLoop(http, clock, stop, {"https://w/t", "c", "d", 12, 5, {}}, result),
            std::nullopt);
  EXPECT_EQ(result.Read().error, "授权超时");
  EXPECT_EQ(http.requests.size(),
            3u);  // at 5, 10 and 15 s: the deadline is checked before each wait

  StopEvent stopped;
  stopped.Set();
  SignInResult second;
  RunPollLoop(http, clock, stopped, {"https://w/t", "c", "d", 900, 5, {}}, second);
  EXPECT_EQ(second.Read().error, "授权超时");
}

TEST(DeviceFlow, AnIntervalNoClockCanCountWaitsUntilStopped) {
  // A reply's interval of 1e300 seconds is a wait that ends only when the
  // sign-in is stopped, never a loop that polls without waiting.
  FakeHttp http;
  for (int i = 0; i < 100; ++i) http.Reply(200, R"({"error":"authorization_pending"})");
  StopEvent stop;
  SignInResult result;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
  });
  RunPollLoop(http, TheSystemClock(), stop, {"https://w/t", "c", "d", 900, 1e300, {}}, result);
  stopper.join();
  EXPECT_TRUE(http.requests.empty());
  EXPECT_EQ(result.Read().error, "授权超时");
}

TEST(CredentialHelper, CommandQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(HelperCommand("/usr/bin/python3", "/home/u/.quillon/git-credential-quillon.py"),
            "!f() { test -x /usr/bin/python3 && test -f /home/u/.quillon/git-credential-quillon.py "
            "|| exit 0; exec /usr/bin/python3 /home/u/.quillon/git-credential-quillon.py \"$@\"; "
            "}; f");
  EXPECT_EQ(HelperCommand("C:\\Py\\python.exe", "/h/my dir/x.py"),
            "!f() { test -x C:/Py/python.exe && test -f '/h/my dir/x.py' || exit 0; exec "
            "C:/Py/python.exe '/h/my dir/x.py' \"$@\"; }; f");
  EXPECT_EQ(HelperCommand("/p;rm -rf ~", "/t"),
            "!f() { test -x '/p;rm -rf ~' && test -f /t || exit 0; exec '/p;rm -rf ~' /t \"$@\"; "
            "}; f");
}

// Runs `commands` as the user does, a file given to sh: its exit status
// and stderr.
std::pair<int, std::string> RunSh(const std::string& commands) {
  const test::ScratchDir d;
  d.Write("git-credential-helper.previous", commands);
  proc::ProcessSpec spec;
  spec.argv = {"sh", d.Sub("git-credential-helper.previous")};
  const proc::ProcessOutcome outcome = proc::RunProcess(spec);
  return {outcome.kind == proc::ProcessOutcome::Kind::kExited ? outcome.code : -1, outcome.err};
}

std::string FileText(const std::string& path) {
  const Result<std::string> read = ReadFile(path);
  return read.ok() ? *read : "<" + read.status().message() + ">";
}

// Each edit of the sweeps (lines removed, a line replaced), put back byte
// for byte by the commands run with sh, twice, and from the file as it was
// (nothing to do); a file changed elsewhere meanwhile keeps that change.
TEST(CredentialHelper, RestoreEditGivesTheFileBackByteForByte) {
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many += "https://u" + std::to_string(i) + ":ghp_0123456789@github.com\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"a middle line", "[a]\n\tx = 1\n\tY = 2\n\tz = 3\n", "[a]\n\tx = 1\n\tz = 3\n"},
      {"a section at the start",
       "[credential]\n\thelper = a\n\tHelper = \"b c\"\n[user]\n\tname = n\n",
       "[user]\n\tname = n\n"},
      {"the last line, without a line end", "[a]\n\tx = 1\n\ty = 2", "[a]\n\tx = 1\n"},
      {"runs after equal lines", "[c]\n\th = 1\n\n[c]\n\th = 2\n\n[c]\n\th = 3\n\tk = 4\n",
       "[c]\n\th = 1\n\n[c]\n\n[c]\n\tk = 4\n"},
      {"a replaced line", "[remote \"o\"]\n\turl = https://u:tok@github.com/a\n\tfetch = +refs/*\n",
       "[remote \"o\"]\n\turl = https://github.com/a\n\tfetch = +refs/*\n"},
      {"CR LF, quotes, backslashes and other bytes",
       "[x]\r\n\tv = \"it's \\\\ $(id) `id` \\\"q\\\"\"\r\n\tw = \xc3\xa9\xff\r\n\tkeep = 1\r\n",
       "[x]\r\n\tkeep = 1\r\n"},
      {"credential store lines",
       "https://a:ghp_1@github.com\nhttps://b:pw@gitlab.example\n"
       "https://c:ghp_2@github.com\n",
       "https://b:pw@gitlab.example\n"},
      {"everything", "[credential]\n\thelper = store\n", ""},
      // Each argument of a program is at most 128 KiB.
      {"a run of lines past what one argument may hold", "[a]\n" + many + "[b]\n" + many,
       "[a]\n[b]\n"},
      {"a replaced line past it", "[r]\n\turl = " + std::string(200'000, 't') + "\n[s]\n",
       "[r]\n\turl = " + std::string(150'000, 'u') + "\n[s]\n"},
  };
  test::ScratchDir d;
  const std::string path = d.Sub("dot files/it's $HOME");
  d.MakeDir("dot files");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string commands = RestoreEdit(path, c.before, c.after);
    // One line each: a user reads the file, or runs one of its lines.
    for (size_t at = 0; at < commands.size(); at = commands.find('\n', at) + 1) {
      EXPECT_EQ(commands.compare(at, 14, "(umask 077; f="), 0) << commands.substr(at, 40);
    }
    d.Write("dot files/it's $HOME", c.after);
    for (int run = 0; run < 2; ++run) {
      const auto [status, err] = RunSh(commands);
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(FileText(path), c.before);
    }
    // Changed elsewhere meanwhile (git added a section at the end).
    d.Write("dot files/it's $HOME", c.after + "[credential]\n\thelper = q\n");
    EXPECT_EQ(RunSh(commands).first, 0);
    EXPECT_EQ(FileText(path), c.before + "[credential]\n\thelper = q\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".quillon-restore"));
  }
}

// Two edits of one file (the helpers, then the rules among them): their
// commands, the newest first, give the file back, and again leave it so,
// whether the edits touched one place or the second one's lines stood
// between the first one's.
TEST(CredentialHelper, RestoreEditsOfOneFileNewestFirst) {
  struct Case {
    const char* what;
    std::string original, first, second;
  };
  const Case cases[] = {
      {"one place",
       "[user]\n\tname = a\n[credential]\n\thelper = store\n[url \"https://t@github.com/\"]\n"
       "\tinsteadOf = https://github.com/\n[alias]\n\tst = status\n",
       "[user]\n\tname = a\n[url \"https://t@github.com/\"]\n\tinsteadOf = https://github.com/\n"
       "[alias]\n\tst = status\n",
       "[user]\n\tname = a\n[alias]\n\tst = status\n"},
      {"a rule between two helpers",
       "[user]\n\tname = a\n[credential]\n\thelper = cache\n[url \"https://t@github.com/\"]\n"
       "\tinsteadOf = https://github.com/\n[credential]\n\thelper = store\n[alias]\n\tst = "
       "status\n",
       "[user]\n\tname = a\n[url \"https://t@github.com/\"]\n\tinsteadOf = https://github.com/\n"
       "[alias]\n\tst = status\n",
       "[user]\n\tname = a\n[alias]\n\tst = status\n"},
  };
  test::ScratchDir d;
  const std::string path = d.Sub("gitconfig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string commands =
        RestoreEdit(path, c.first, c.second) + RestoreEdit(path, c.original, c.first);
    d.Write("gitconfig", c.second);
    for (int run = 0; run < 3; ++run) {
      const auto [status, err] = RunSh(commands);
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(FileText(path), c.original) << "run " << run;
    }
  }
}

// What cannot be put back where it stood is not put anywhere: the file is
// left as it is and sh says why.
TEST(CredentialHelper, RestoreEditRefusesAPlaceThatIsGone) {
  test::ScratchDir d;
  const std::string path = d.Sub("config");
  const std::string removed = RestoreEdit(path, "[a]\n\tx = 1\n\ty = 2\n", "[a]\n\tx = 1\n");
  const std::string replaced =
      RestoreEdit(path, "[b]\n\turl = https://t@h/\n", "[b]\n\turl = https://h/\n");
  struct Case {
    const std::string& commands;
    std::string now;
    const char* error;
  };
  const Case cases[] = {
      {removed, "[a]\n\tx = 9\n", "not restored: the line it stood after is gone from "},
      {replaced, "[b]\n\turl = https://other/\n", "not restored: the line it replaced changed in "},
  };
  for (const Case& c : cases) {
    d.Write("config", c.now);
    const auto [status, err] = RunSh(c.commands);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, std::string(c.error) + path + "\n");
    EXPECT_EQ(FileText(path), c.now);
    EXPECT_FALSE(std::filesystem::exists(path + ".quillon-restore"));
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(RunSh(removed).first, 2);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quillon::github
