#include "core/git/url_rewrites.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

using namespace std::string_literals;
using V = std::vector<std::string>;

TEST(UrlRewritesTest, ReadsTheListing) {
  const RemoteSettings s = ParseRemoteSettings(
      "remote.origin.url\nhttps://h/r\0remote.my.fork.pushurl\nssh://x\0"
      "url.https://a.b/c.d.insteadof\nhttps://x/\0url.git@h:.pushinsteadof\nhttps://h/\0"
      "branch.feat/x.pushremote\nmy.fork\0remote.pushdefault\nup\0"
      "url.novalue.insteadof\0remote.origin.fetch\n+refs/heads/*\0"s);
  ASSERT_EQ(s.urls.size(), 2u);
  EXPECT_EQ(s.urls[1].remote, "my.fork");
  EXPECT_TRUE(s.urls[1].push);
  ASSERT_EQ(s.rewrites.size(), 2u);
  EXPECT_EQ(s.rewrites[0].base, "https://a.b/c.d");
  EXPECT_EQ(s.rewrites[0].prefix, "https://x/");
  EXPECT_FALSE(s.rewrites[0].push);
  EXPECT_TRUE(s.rewrites[1].push);
  ASSERT_EQ(s.branch_remotes.size(), 1u);
  EXPECT_EQ(s.branch_remotes[0].branch, "feat/x");
  EXPECT_EQ(s.push_default, "up");
}

// git's own rewriting: the longest prefix wins; on a tie the rule whose
// base git read first; push rules only for pushes.
TEST(UrlRewritesTest, RewritesAsGitDoes) {
  const std::vector<UrlRewrite> rules = {
      {"A", "https://h/", false}, {"B", "https://h/o/", false}, {"C", "https://h/o/", false},
      {"B", "https://x/", false}, {"D", "https://x/", false},   {"P", "https://h/", true},
      {"E", "", false},
  };
  struct Case {
    const char* url;
    bool push;
    const char* want;
    bool matched;
  };
  const Case cases[] = {
      {"https://h/o/r", false, "Br", true},    {"https://h/z", false, "Az", true},
      {"https://x/r", false, "Br", true},      {"https://h/z", true, "Pz", true},
      {"ssh://h/z", true, "ssh://h/z", false}, {"other", false, "Eother", true},
  };
  for (const Case& c : cases) {
    bool matched = false;
    EXPECT_EQ(RewriteUrl(rules, c.url, c.push, &matched), c.want) << c.url;
    EXPECT_EQ(matched, c.matched) << c.url;
  }
}

TEST(UrlRewritesTest, WhereARemoteConnects) {
  RemoteSettings s;
  s.urls = {{"o", false, "https://h/a"},
            {"o", false, "https://g/a"},
            {"p", false, "https://h/b"},
            {"p", true, "https://h/push"}};
  s.rewrites = {{"ssh://h/", "https://h/", true}, {"https://m/", "https://h/", false}};
  EXPECT_EQ(RemoteTargets(s, "o", false), V{"https://m/a"});
  // Only the URLs a push rule matches are pushed to, when one does.
  EXPECT_EQ(RemoteTargets(s, "o", true), V{"ssh://h/a"});
  // A push URL is rewritten by the fetch rules, never by the push ones.
  EXPECT_EQ(RemoteTargets(s, "p", true), V{"https://m/push"});
  EXPECT_EQ(RemoteTargets(s, "https://h/c", false), V{"https://m/c"});
  EXPECT_EQ(RemoteTargets(s, "/local", true), V{"/local"});
  s.branch_remotes = {{"main", false, "p"}, {"main", true, "o"}};
  EXPECT_EQ(DefaultRemote(s, "main", false), "p");
  EXPECT_EQ(DefaultRemote(s, "main", true), "o");
  EXPECT_EQ(DefaultRemote(s, "", true), "origin");
  s.push_default = "q";
  EXPECT_EQ(DefaultRemote(s, "other", true), "q");
  EXPECT_EQ(DefaultRemote(s, "other", false), "origin");
}

TEST(UrlRewritesTest, PushRulesThatWriteCredentialsAreMappedToo) {
  RemoteSettings s;
  s.urls = {{"origin", false, "https://h/r"}};
  s.rewrites = {{"https://ghp_t0k@h/", "https://h/", true}};
  const Result<ConnectPlan> plan = PlanConnection(s, "origin", std::nullopt, true);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->credentials.url_rules.size(), 1u);
  EXPECT_EQ(plan->credentials.url_rules[0].key, "url.https://h/r.pushInsteadOf");
  EXPECT_EQ(plan->credentials.url_rules[0].value, "https://h/r");
  ASSERT_EQ(plan->credentials.credentials.size(), 1u);
  EXPECT_EQ(plan->credentials.credentials[0].username, "ghp_t0k");
  // A fetch reaches the URL as it is: nothing to map, nothing to hand.
  const Result<ConnectPlan> fetch = PlanConnection(s, "origin", std::nullopt, false);
  ASSERT_TRUE(fetch.ok());
  EXPECT_TRUE(fetch->credentials.credentials.empty());
  EXPECT_EQ(fetch->host, "h");
}

// A remote whose URL names a user alone ("https://alice@host/r.git", as
// Bitbucket and Azure DevOps hand it out) is reached as stored: no rule
// rewrites it and no credential of the server's is handed git, so git asks
// the user's own helpers for that user's password.
TEST(UrlRewritesTest, AUserNameAloneIsLeftToTheUsersHelpers) {
  RemoteSettings s;
  s.urls = {{"origin", false, "https://alice@h/r.git"}, {"origin", true, "HTTPS://bob@h/r.git"}};
  for (const bool push : {false, true}) {
    const Result<ConnectPlan> plan = PlanConnection(s, "origin", std::nullopt, push);
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan->credentials.url_rules.empty()) << push;
    EXPECT_TRUE(plan->credentials.credentials.empty()) << push;
    EXPECT_EQ(plan->host, "h");
  }
}

// Every URL a push reaches carries its own credential to git: two accounts
// on one origin each answer for their own repository's path only, and two
// for the very same repository are refused.
TEST(UrlRewritesTest, EachUrlGetsItsOwnCredential) {
  struct Want {
    const char* host;
    const char* username;
    const char* path;
    bool scoped;
  };
  const struct {
    std::vector<const char*> push_urls;
    std::vector<Want> want;  // empty with `refused`
    const char* refused;
  } cases[] = {
      {{"http://alice:A@h/r.git", "http://bob:B@h/rb.git"},
       {{"h", "alice", "r.git", true}, {"h", "bob", "rb.git", true}},
       nullptr},
      {{"http://alice:A@h/r.git", "http://bob:B@g:81/rb.git"},
       {{"h", "alice", "r.git", false}, {"g:81", "bob", "rb.git", false}},
       nullptr},
      // The same account twice on one origin: one answer serves both.
      {{"http://alice:A@h/r.git", "http://alice:A@h/r2.git"},
       {{"h", "alice", "r.git", false}, {"h", "alice", "r2.git", false}},
       nullptr},
      {{"http://alice:A@h/r.git", "http://alice:A@h/r2.git", "http://bob:B@h/rb.git"},
       {{"h", "alice", "r.git", true},
        {"h", "alice", "r2.git", true},
        {"h", "bob", "rb.git", true}},
       nullptr},
      // Another scheme is another origin.
      {{"http://alice:A@h/r.git", "https://bob:B@h/r.git"},
       {{"h", "alice", "r.git", false}, {"h", "bob", "r.git", false}},
       nullptr},
      // One spelling of the host as libcurl gives it is one origin.
      {{"http://alice:A@127.1/r.git", "http://bob:B@127.0.0.1/r.git/"},
       {},
       "The remote's URLs carry two different credentials for one repository "
       "(http://127.0.0.1/r.git): git would send the first to both; keep one of them in the "
       "remote"},
  };
  for (const auto& c : cases) {
    RemoteSettings s;
    for (const char* url : c.push_urls) s.urls.push_back({"origin", true, url});
    const Result<ConnectPlan> plan = PlanConnection(s, "origin", std::nullopt, true);
    if (c.refused) {
      ASSERT_FALSE(plan.ok()) << c.push_urls[0];
      EXPECT_EQ(plan.status().code(), StatusCode::kInvalidArgument);
      EXPECT_EQ(plan.status().message(), c.refused);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    const std::vector<HttpCredential>& got = plan->credentials.credentials;
    ASSERT_EQ(got.size(), c.want.size()) << c.push_urls[1];
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.want[i].host);
      EXPECT_EQ(got[i].username, c.want[i].username);
      EXPECT_EQ(got[i].path, c.want[i].path);
      EXPECT_EQ(got[i].path_scoped, c.want[i].scoped) << c.push_urls[1] << " " << i;
    }
    // Each URL git reaches with credentials is mapped to one without.
    EXPECT_EQ(plan->credentials.url_rules.size(), c.push_urls.size());
  }
}

TEST(UrlRewritesTest, HostOfAnyAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@Git.H:8443/r", "Git.H:8443"},
      {"ssh://git@h.x/r", "h.x"},
      {"git@github.com:o/r.git", "github.com"},
      {"h.x:r.git", "h.x"},
      {"/srv/r.git", ""},
      {"./a:b", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(UrlHost(url), host) << url;
}

}  // namespace
}  // namespace quillon::git
