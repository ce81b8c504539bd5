#include "core/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quillon::net {
namespace {

struct SeenRequest {
  std::string method, path, head, body;
};

// A one-thread HTTP/1.1 server on 127.0.0.1 answering each request with
// whatever `reply` returns (a whole response text; the connection closes).
class LocalServer {
 public:
  explicit LocalServer(std::function<std::string(const SeenRequest&)> reply)
      : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos &&
            (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          const size_t cl = data.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) want = std::stoul(data.substr(cl + 16));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      }
      SeenRequest r;
      r.head = data.substr(0, head_end);
      r.method = r.head.substr(0, r.head.find(' '));
      const size_t p = r.head.find(' ') + 1;
      r.path = r.head.substr(p, r.head.find(' ', p) - p);
      if (head_end != std::string::npos) r.body = data.substr(head_end + 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r);
      }
      const std::string out = reply_(r);
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }
  std::function<std::string(const SeenRequest&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

std::string Response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

HttpRequest Get(const std::string& url, double timeout_seconds = 30) {
  HttpRequest request;
  request.url = url;
  request.timeout_seconds = timeout_seconds;
  return request;
}

TEST(HttpClient, PostsBodyWithHeadersInOrder) {
  LocalServer server([](const SeenRequest&) { return Response(200, "{\"ok\":true}"); });
  HttpRequest request;
  request.method = "POST";
  request.url = server.Url("/login/device/code");
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = "{\"client_id\":\"x\"}";
  Result<HttpResponse> reply = CurlHttpClient().Send(request);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  EXPECT_EQ(reply->content_type, "application/json");
  const std::vector<SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/login/device/code");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_LT(seen[0].head.find("Accept: application/json"),
            seen[0].head.find("Content-Type: application/json"));
}

std::string HeaderLine(const SeenRequest& r, const std::string& name) {
  const size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + 2 + name.size() + 2;
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

TEST(HttpClient, EveryRequestNamesTheClientUnlessTheCallerDoes) {
  EXPECT_TRUE(UserAgent().starts_with("Quillon/"));
  EXPECT_GT(UserAgent().size(), std::string_view("Quillon/").size());
  LocalServer server([](const SeenRequest& r) {
    if (r.path == "/hop") return Response(302, "", "Location: /final\r\n");
    return Response(200, "{}");
  });
  ASSERT_TRUE(CurlHttpClient().Send(Get(server.Url("/plain"))).ok());
  ASSERT_TRUE(CurlHttpClient().Send(Get(server.Url("/hop"))).ok());
  HttpRequest own = Get(server.Url("/own"));
  own.headers = {{"User-Agent", "Other/1"}};
  ASSERT_TRUE(CurlHttpClient().Send(own).ok());
  const std::vector<SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(HeaderLine(seen[i], "User-Agent"), UserAgent()) << seen[i].path;
  EXPECT_EQ(HeaderLine(seen[3], "User-Agent"), "Other/1");
  EXPECT_EQ(seen[3].head.find("Quillon/"), std::string::npos);
}

TEST(HttpClient, SameOrigin) {
  EXPECT_TRUE(SameOrigin("https://api.github.com/user", "https://API.github.com:443/x?y"));
  EXPECT_TRUE(SameOrigin("http://127.0.0.1:8/a", "http://127.0.0.1:8/b"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:8/a", "http://127.0.0.1:9/a"));
  EXPECT_FALSE(SameOrigin("https://api.github.com/user", "http://api.github.com/user"));
  EXPECT_FALSE(SameOrigin("https://api.github.com/user", "https://github.com/user"));
  EXPECT_FALSE(SameOrigin("https://api.github.com/user", "not a url"));
}

TEST(HttpClient, ErrorStatusIsAValue) {
  LocalServer server(
      [](const SeenRequest&) { return Response(401, "{\"message\":\"Bad credentials\"}"); });
  Result<HttpResponse> reply = CurlHttpClient().Send(Get(server.Url("/user")));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 401);
}

TEST(HttpClient, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
  LocalServer other([](const SeenRequest&) { return Response(200, "[]"); });
  const std::string target = other.Url("/elsewhere");
  LocalServer first([&](const SeenRequest& r) {
    if (r.path == "/same") return Response(302, "", "Location: /final\r\n");
    if (r.path == "/final") return Response(200, "{}");
    return Response(302, "", "Location: " + target + "\r\n");
  });
  HttpRequest request = Get(first.Url("/user/repos"));
  request.headers = {{"Authorization", "token s3cret"}};
  Result<HttpResponse> reply = CurlHttpClient().Send(request);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->final_url, target);
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].head.find("s3cret"), std::string::npos);

  // Within the same origin the header stays.
  request.url = first.Url("/same");
  ASSERT_TRUE(CurlHttpClient().Send(request).ok());
  EXPECT_NE(first.seen().back().head.find("Authorization: token s3cret"), std::string::npos);
  EXPECT_EQ(first.seen().back().path, "/final");
}

TEST(HttpClient, RedirectOriginsBoundWhereARequestGoes) {
  LocalServer other([](const SeenRequest&) { return Response(200, "{}"); });
  LocalServer named([](const SeenRequest&) { return Response(200, "{\"named\":1}"); });
  LocalServer first([&](const SeenRequest& r) {
    if (r.path == "/same") return Response(307, "", "Location: /final\r\n");
    if (r.path == "/final") return Response(200, "{\"same\":1}");
    if (r.path == "/named") return Response(307, "", "Location: " + named.Url("/x") + "\r\n");
    return Response(307, "", "Location: " + other.Url("/x") + "\r\n");
  });
  HttpRequest request = Get(first.Url("/away"));
  request.method = "POST";
  request.body = "device_code=dc";
  request.redirect_origins = {named.Url("/"), "not an address"};
  Result<HttpResponse> reply = CurlHttpClient().Send(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "The server redirected to another host");
  EXPECT_TRUE(other.seen().empty());
  // The first address's own origin and a named one are followed.
  for (const auto& [path, body] :
       {std::pair{"/same", "{\"same\":1}"}, {"/named", "{\"named\":1}"}}) {
    request.url = first.Url(path);
    reply = CurlHttpClient().Send(request);
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->body, body);
  }
  EXPECT_EQ(named.seen().at(0).body, "device_code=dc");
  // Without named origins every allowed redirect is followed, as before.
  request.url = first.Url("/away");
  request.redirect_origins.clear();
  ASSERT_TRUE(CurlHttpClient().Send(request).ok());
  EXPECT_EQ(other.seen().size(), 1u);
}

TEST(HttpClient, RefusesPlainHttpToOtherHostsAndRedirectsThere) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.github.com/user", true},
      {"http://127.0.0.1:1/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:8/x", true},
      {"http://127.9.8.7/", true},
      {"http://example.com/x", false},
      {"http://10.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https://user:pw@github.com/", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckUrlAllowed(c.url).ok(), c.allowed) << c.url;

  LocalServer server(
      [](const SeenRequest&) { return Response(302, "", "Location: http://example.com/\r\n"); });
  Result<HttpResponse> reply = CurlHttpClient().Send(Get(server.Url("/")));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "The server redirected to a refused address");
}

TEST(HttpClient, CapsTheBodyAndTimesOut) {
  LocalServer big([](const SeenRequest&) { return Response(200, std::string(5000, 'x')); });
  HttpRequest request = Get(big.Url("/"));
  request.max_body_bytes = 100;
  Result<HttpResponse> reply = CurlHttpClient().Send(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "The reply is too large");

  LocalServer slow([](const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Response(200, "{}");
  });
  reply = CurlHttpClient().Send(Get(slow.Url("/"), 0.1));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().code(), StatusCode::kTimeout);
}

TEST(HttpClient, CancelEndsAnExchangeThePeerNeverAnswers) {
  // A listener that never accepts: the connection sits in its backlog and
  // no reply ever comes, so only the cancel can end the wait early.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpRequest request = Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 20);
  const auto begun = std::chrono::steady_clock::now();
  int asked = 0;
  request.cancelled = [&] {
    ++asked;
    return std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(100);
  };
  Result<HttpResponse> reply = CurlHttpClient().Send(request);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  close(fd);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.status().message(), "The request was cancelled");
  EXPECT_LT(took, 1.5);
  EXPECT_GT(asked, 0);
}

TEST(HttpClient, PercentEncode) {
  EXPECT_EQ(PercentEncode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(PercentEncode("a b/?&=#%"), "a%20b%2F%3F%26%3D%23%25");
  EXPECT_EQ(PercentEncode("\xE4\xB8\xAD"), "%E4%B8%AD");
}

}  // namespace
}  // namespace quillon::net
