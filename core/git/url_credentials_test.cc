#include "core/git/url_credentials.h"

#include <gtest/gtest.h>

namespace quillon::git {
namespace {

TEST(UrlCredentialsTest, StripUserInfo) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://TOKEN@github.com/o/r.git", "https://github.com/o/r.git"},
      {"http://user:tok@host:8080/r.git", "http://host:8080/r.git"},
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"HTTPS://TOKEN@github.com/o/r.git", "HTTPS://TOKEN@github.com/o/r.git"},
      {"https://github.com/o/r@v1.git", "https://github.com/o/r@v1.git"},
      {"https://@github.com/o/r.git", "https://@github.com/o/r.git"},
      {"https://A@B@github.com/r", "https://B@github.com/r"},
      {"https://T@host/r\n", "https://host/r"},
      {"https://T@host/r\n\n", "https://T@host/r\n\n"},
      {"https://T@host\n/r", "https://T@host\n/r"},
      {"https://T@", "https://T@"},
      {"https://T\n@host", "https://host"},
      {"", ""},
      {"/local/path@x", "/local/path@x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripUrlUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, HttpsOnlyMatch) {
  const auto m = MatchHttpsUserInfo("https://user:tok@host/p");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scheme, "https://");
  EXPECT_EQ(m->userinfo, "user:tok");
  EXPECT_EQ(m->rest, "host/p");
  EXPECT_FALSE(MatchHttpsUserInfo("http://user:tok@host/p"));
  EXPECT_TRUE(MatchHttpUserInfo("http://user:tok@host/p"));
}

TEST(UrlCredentialsTest, InjectToken) {
  struct Case {
    const char* url;
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"https://OLD@host/r", "NEW", "https://NEW@host/r"},
      {"https://host/r", "NEW", "https://NEW@host/r"},
      {"http://OLD@host/r", "NEW", "http://host/r"},
      {"git@host:r", "NEW", "git@host:r"},
      {"https://host/https://x", "T", "https://T@host/https://T@x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InjectUrlToken(c.url, c.token), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, CarriesUserInfo) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://tok@host/r", true},
      {"http://u:p@host/r", true},
      {"git@github.com:o/r.git", true},
      {"ssh://git@host/r", true},
      {"https://host/r@v1", false},
      {"https://host/r", false},
      {"/srv/repos/r.git", false},
      {"file:///srv/a@b/r.git", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlCarriesUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, HttpsUserInfoAsToken) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://tok@host/r", "tok"}, {"https://user:tok@host/r", "user:tok"},
      {"http://tok@host/r", ""},     {"https://host/a@b", ""},
      {"https://@host/r", ""},       {"https://tok@", "tok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpsUserInfo(c.url), c.want) << "url: " << c.url;
  }
}

TEST(UrlCredentialsTest, MaskInText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://tok@github.com/o/r.git", "https://***@github.com/o/r.git"},
      {"fatal: unable to access 'http://u:p@127.0.0.1:9/r.git/': 401",
       "fatal: unable to access 'http://***@127.0.0.1:9/r.git/': 401"},
      {"a https://x@h/1 and ssh://git@h/2", "a https://***@h/1 and ssh://***@h/2"},
      {"https://a@b@host/r", "https://***@host/r"},
      {"https://host/path@v1", "https://host/path@v1"},
      {"https://host mail me@x.org", "https://host mail me@x.org"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"https://@host/r", "https://@host/r"},
      {"https://t@", "https://***@"},
      {"x://a@b://c@d/e", "x://***@b://***@d/e"},
      {"://", "://"},
      {"", ""},
      {"no url here", "no url here"},
      {"To http://tok@127.0.0.1:8080/r.git\n", "To http://***@127.0.0.1:8080/r.git\n"},
      {"https://a:b@h1/x and ssh://git:pw@h2:22/y", "https://***@h1/x and ssh://***@h2:22/y"},
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"https://u:p@host", "https://***@host"},
      {"x://", "x://"},
      // Passwords in forms without "://".
      {"alice:TOK@host:r.git", "alice:***@host:r.git"},
      {"fatal: 'alice:TOK@host:r.git' does not appear",
       "fatal: 'alice:***@host:r.git' does not appear"},
      {"a:b@c:d@e", "a:***@c:d@e"},
      {"Author: A <a@b.org>", "Author: A <a@b.org>"},
      {"stash@{0}: WIP on main", "stash@{0}: WIP on main"},
      // A file name is not an address.
      {" create mode 100644 notes:v2@final.txt\n", " create mode 100644 notes:v2@final.txt\n"},
      {"notes:v2@final.txt | 2 +-", "notes:v2@final.txt | 2 +-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskUrlCredentials(c.text), c.want) << "text: " << c.text;
    EXPECT_EQ(MaskUrlCredentials(c.want), c.want) << "text: " << c.want;
  }
}

// git's output holds a remote's own lines: a megabyte of '@' in one run
// (after a ':', with or without a host and ':' to end it) is masked in one
// pass, where a look ahead from every '@' took minutes.
TEST(UrlCredentialsTest, MaskingAMegabyteRunIsOnePass) {
  const std::string ats(1 << 20, '@');
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"remote: a:" + ats, "remote: a:" + ats},
      {"remote: a:" + ats + "h:r", "remote: a:***" + ats + "h:r"},
      {"remote: " + ats + ":", "remote: " + ats + ":"},
      {"remote: a:b" + ats + "c", "remote: a:b" + ats + "c"},
  };
  // Compared whole, shown by their sizes: a megabyte printed helps nobody.
  for (const auto& c : cases) {
    const std::string masked = MaskUrlCredentials(c.text);
    EXPECT_TRUE(masked == c.want) << masked.size() << " bytes for " << c.want.size();
  }
  const std::string url_masked = MaskUrl("http:a:" + ats);
  EXPECT_EQ(url_masked, "http:***@");
}

// A URL shown on its own (a remote's, a refused one) hides a password in
// every form git might read one from.
TEST(UrlCredentialsTest, MaskAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http:alice:TOK@host/r", "http:***@host/r"},
      {"http:/alice:TOK@host/r.git", "http:/***@host/r.git"},
      {"https://tok@h/r.git", "https://***@h/r.git"},
      // A local path holds no user information, whatever its name.
      {"/srv/a:b@c.git", "/srv/a:b@c.git"},
      {"dir/x:y@z.git", "dir/x:y@z.git"},
      // Nor does an scp-like address's path, as git reads it; its host
      // part, and a password cut by its ':', are hidden.
      {"git@127.0.0.1:team/x:y@z.git", "git@127.0.0.1:team/x:y@z.git"},
      {"host:x:y@z.git", "host:x:y@z.git"},
      {"a:@@@", "a:@@@"},
      {"alice:TOK@host:r.git", "alice:***@host:r.git"},
      {"https:/alice:TOK@host/r.git", "https:/***@host/r.git"},
      // A bracketed host part is read up to its ']', as git hands it to ssh.
      {"[alice:T/OK@host]:r.git", "[alice:***@host]:r.git"},
      {"ssh://[alice:T/OK@host]/r.git", "ssh://***@host]/r.git"},
      {"git@[::1]:r.git", "git@[::1]:r.git"},
      {"http::http://TOK@host/r.git", "http::***@host/r.git"},
      {"https::https://alice:TOK@host/r.git", "https::***@host/r.git"},
      {"https::https://host/r.git", "https::https://host/r.git"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(MaskUrl(url), want) << url;
  // A refusal names the URL decoded, as git reads it.
  EXPECT_EQ(MaskRefusedUrl("ssh://alice%3aTOK%40h/r%20x.git"), "ssh://***@h/r x.git");
}

TEST(UrlCredentialsTest, PasswordsOutsideHttpAreRefused) {
  struct Case {
    const char* url;
    const char* refusal;  // "" when the URL may go to git
  };
  const std::string only = kCredentialsOnlyOverHttp;
  const Case cases[] = {
      {"ssh://alice:TOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"alice:TOK@host:r.git", "Invalid URL 'alice:***@host:r.git'"},
      {" https://alice:TOK@host/r.git", "Invalid URL ' https://***@host/r.git'"},
      {"http:/alice:TOK@host/r.git", "Invalid URL 'http:/***@host/r.git'"},
      {"http:alice:TOK@host/r.git", "Invalid URL 'http:***@host/r.git'"},
      {"ssh://alice:@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      // Read as git decodes them (git hands ssh "alice:TOK@host"); named
      // decoded, so no escape shows the password.
      {"ssh://alice%3aTOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%3ATOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%253aTOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%25253ATOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"alice%3aTOK@host:r.git", "Invalid URL 'alice:***@host:r.git'"},
      {"alice%3ATOK%40host:r.git", "Invalid URL 'alice:***@host:r.git'"},
      // ssh is handed everything up to the first '/', a '?' or '#' too
      // ("alice:pa?ss@host"), written raw or escaped.
      {"ssh://alice:pa?ss@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice:pa#ss@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%3apa%3fss%40host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"git+ssh://alice%3Apa%23ss%40host/r.git", "Invalid URL 'git+ssh://***@host/r.git'"},
      // The refusal shows no part of a password whose escapes decode to a
      // character that ends a URL's user information ('/', a blank, a line
      // break, a quote).
      {"ssh://alice:T%2fOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice:T%20OK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice:T%0aOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice:T%27OK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%3aT%252fOK%40host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      // ssh gets "alice:T" and the path "/OK@host/r.git": refused, and
      // shown with no piece of the password.
      {"ssh://alice%3aT%2fOK%40host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"ssh://alice%3aT%252FOK%2540host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      // A bracketed host part reaches ssh up to its ']', a '/' in it too.
      {"[alice:T/OK@host]:r.git", "Invalid URL '[alice:***@host]:r.git'"},
      {"ssh://[alice:T/OK@host]/r.git", "Invalid URL 'ssh://***@host]/r.git'"},
      {"git+ssh://[alice:T%2FOK@host]/r.git", "Invalid URL 'git+ssh://***@host]/r.git'"},
      {"alice@[b:c/d@h]:r.git", "Invalid URL 'alice@[b:***@h]:r.git'"},
      {"ssh://host/x@[a:b@c]/r", "Invalid URL 'ssh://***@c]/r'"},
      // An http URL short of a '/' is an scp-like address to git, which
      // hands the token to ssh.
      {"https:/ghp_TOK@github.com/o/r.git", "Invalid URL 'https:/***@github.com/o/r.git'"},
      {" https://TOK@host/r.git", "Invalid URL ' https://***@host/r.git'"},
      {"HTTP:TOK@host/r.git", "Invalid URL 'HTTP:***@host/r.git'"},
      // A password holding a raw '/': git ends the host part there and
      // hands the rest to ssh as the path (the host "alice", the path
      // "T/TOK@host:r.git"); so does a path with an '@' after a host part
      // that names no user, which reads the same.
      {"alice:T/TOK@host:r.git", "Invalid URL 'alice:***@host:r.git'"},
      {"alice:T/TOK@host/r.git", "Invalid URL 'alice:***@host/r.git'"},
      {"alice:TOK/x@host:r.git", "Invalid URL 'alice:***@host:r.git'"},
      {"ssh://alice:T/TOK@host/r.git", "Invalid URL 'ssh://***@host/r.git'"},
      {"git://alice:T/TOK@host/r.git", "Invalid URL 'git://***@host/r.git'"},
      {"127.0.0.1:/srv/repos/x:y@z.git", "Invalid URL '127.0.0.1:/***@z.git'"},
      {"host:dir/a@b.git", "Invalid URL 'host:***@b.git'"},
      // http and https have their own credential path; a login is no secret.
      {"https://alice:TOK@host/r.git", ""},
      {"HTTP://alice:TOK@host/r.git", ""},
      {"http://:TOK@host/r.git", ""},
      {"ssh://git@host:22/r.git", ""},
      {"git@github.com:o/r.git", ""},
      {"file:///srv/a@b/r.git", ""},
      {"/srv/repos/r.git", ""},
      {"https://host/a:b@c", ""},
      // A ':' then an '@' after the host, or in a local path: no password.
      {"ssh://git@host/x:y@z.git", ""},
      {"ssh://host/x%3ay@z.git", ""},
      {"/srv/dir/a:b@c.git", ""},
      {"dir/a:b@c.git", ""},
      {"file:///srv/a:b@c.git", ""},
      {"ssh://alice%40corp@host/r.git", ""},
      {"ssh://git@host:22/r.git?x:y@z", ""},
      {"ssh://git@[::1]:22/r.git", ""},
      {"git@[::1]:r.git", ""},
      {"[git@host]:r.git", ""},
      {"ssh://[git@host]:22/r.git", ""},
      // A user name, or a port, before the path's '@'.
      {"git@host:dir/a@b.git", ""},
      {"ssh://host:22/a@b.git", ""},
      {"ssh://host:/a@b.git", ""},
  };
  for (const Case& c : cases) {
    const Status checked = CheckUrlForGit(c.url);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked.ok()) << c.url << ": " << checked.message();
      EXPECT_FALSE(CarriesCredentialsOutsideHttp(c.url)) << c.url;
    } else {
      EXPECT_EQ(checked.code(), StatusCode::kInvalidArgument) << c.url;
      EXPECT_EQ(checked.message(), c.refusal + only) << c.url;
      EXPECT_TRUE(CarriesCredentialsOutsideHttp(c.url)) << c.url;
    }
  }
  // An http URL's password holding a raw '/' goes nowhere near a command
  // line either: its tail would be the path.
  EXPECT_EQ(CheckUrlForGit("https://alice:T/TOK@host/r.git").message(),
            std::string("Invalid URL 'https://***@host/r.git'") + kPasswordCutBySlash);
  EXPECT_TRUE(CheckUrlForGit("https://host:8443/a@b.git").ok());
  EXPECT_TRUE(CheckUrlForGit("https://host/a:b/c@d.git").ok());
  EXPECT_EQ(CheckUrlForGit("http://u:TOK@host/r.git\n").message(),
            "Invalid URL (it holds a line break): 'http://***@host/r.git\n'");
  EXPECT_EQ(CheckUrlForGit("/srv/a\rb").code(), StatusCode::kInvalidArgument);
}

// git's forms of address, told apart in git's order.
TEST(UrlCredentialsTest, ReadsTheFormAsGitDoes) {
  const struct {
    const char* url;
    UrlForm form;
    const char* name;
  } cases[] = {
      {"http::http://TOK@host/r.git", UrlForm::kTransport, "http"},
      {"https::https://host/r.git", UrlForm::kTransport, "https"},
      {"ext::ssh -i k host %S", UrlForm::kTransport, "ext"},
      {"x+y.z::a", UrlForm::kTransport, "x+y.z"},
      {"HTTPS://h/r", UrlForm::kHttp, "HTTPS"},
      {"ssh://h/r", UrlForm::kSsh, "ssh"},
      {"git+ssh://h/r", UrlForm::kSsh, "git+ssh"},
      {"ssh+git://h/r", UrlForm::kSsh, "ssh+git"},
      {"SSH://h/r", UrlForm::kOtherUrl, "SSH"},
      {"git://h/r", UrlForm::kOtherUrl, "git"},
      {"file:///srv/r", UrlForm::kOtherUrl, "file"},
      {"https+http://h/r", UrlForm::kOtherUrl, "https+http"},
      {" https://h/r", UrlForm::kScp, ""},
      {"http:/alice:TOK@h/r", UrlForm::kScp, ""},
      {"[alice:T/OK@host]:r.git", UrlForm::kScp, ""},
      {"git@h:r.git", UrlForm::kScp, ""},
      {"/srv/x:y@z.git", UrlForm::kLocal, ""},
      {"dir/a:b", UrlForm::kLocal, ""},
      {"r.git", UrlForm::kLocal, ""},
      {"+x::a", UrlForm::kScp, ""},
  };
  for (const auto& c : cases) {
    std::string name = "unset";
    EXPECT_EQ(ReadUrlForm(c.url, &name), c.form) << c.url;
    EXPECT_EQ(name, c.name) << c.url;
  }
  EXPECT_EQ(TransportAddress("https::https://h/r"), "https://h/r");
  EXPECT_EQ(TransportAddress("https://h/r"), "https://h/r");
  EXPECT_EQ(UrlWithoutUserInfo("https::https://ghp_x@GitHub.com:443/o/r.git"),
            "https::https://GitHub.com:443/o/r.git");
  EXPECT_EQ(UrlWithoutUserInfo("ssh://git@h/r"), "ssh://git@h/r");
}

// Forms that may carry no user information at all: a transport's address
// and the URLs of other schemes are refused with any, naming the form.
TEST(UrlCredentialsTest, OtherFormsMayCarryNoUserInformation) {
  const std::string other =
      " URLs may not carry a user name or password here; only http and https URLs (whose "
      "password goes to a credential helper) and ssh or scp-like addresses with a user name "
      "alone may";
  auto transport = [](const std::string& name) {
    return "::<address> form may not carry a user name or password here (git hands the address "
           "whole to git-remote-" +
           name +
           " on a command line every user of this machine can read); give the address without \"" +
           name + "::\" and keep the password in a credential helper";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"http::http://TOK@host/r.git",
       "Invalid URL 'http::***@host/r.git': git's http" + transport("http")},
      {"https::https://alice:TOK@host/r.git",
       "Invalid URL 'https::***@host/r.git': git's https" + transport("https")},
      {"https::https://alice%3aTOK%40host/r.git",
       "Invalid URL 'https::***@host/r.git': git's https" + transport("https")},
      {"ext::ssh alice@host %S", "Invalid URL 'ext::***@host %S': git's ext" + transport("ext")},
      {"git://alice:TOK@host/r.git", "Invalid URL 'git://***@host/r.git': git's git://" + other},
      {"git://alice@host/r.git", "Invalid URL 'git://***@host/r.git': git's git://" + other},
      {"ftp://alice:TOK@host/r.git", "Invalid URL 'ftp://***@host/r.git': git's ftp://" + other},
      {"file://alice:TOK@/srv/r.git", "Invalid URL 'file://***@/srv/r.git': git's file://" + other},
      {"https+http://alice:TOK@host/r.git",
       "Invalid URL 'https+http://***@host/r.git': git's https+http://" + other},
      {"git://alice%3aTOK%40host/r.git",
       "Invalid URL 'git://***@host/r.git': git's git://" + other},
      {"git://alice:pa?ss@host/r.git", "Invalid URL 'git://***@host/r.git': git's git://" + other},
      {"SSH://alice:TOK@host/r.git", "Invalid URL 'SSH://***@host/r.git': git's SSH://" + other},
      {"git://[alice:T/OK@host]/r.git",
       "Invalid URL 'git://***@host]/r.git': git's git://" + other},
  };
  for (const auto& [url, refusal] : cases) {
    const Status checked = CheckUrlForGit(url);
    EXPECT_EQ(checked.code(), StatusCode::kInvalidArgument) << url;
    EXPECT_EQ(checked.message(), refusal) << url;
    EXPECT_TRUE(CarriesCredentialsOutsideHttp(url)) << url;
  }
  // Without user information they go to git as they are.
  for (const char* url : {"https::https://host/r.git", "git://host/r.git", "file:///srv/a@b.git",
                          "ext::ssh host %S"}) {
    EXPECT_TRUE(CheckUrlForGit(url).ok()) << url;
  }
}

// What git's credential code reads from a URL (the route tests check the
// same table against `git credential fill`).
TEST(UrlCredentialsTest, ReadsUserInformationAsGitDoes) {
  struct Case {
    const char* url;
    const char* username;  // nullptr: no user information
    const char* password;  // nullptr: none
    const char* host;
  };
  const Case cases[] = {
      {"https://user:p@ss@host/r", "user", "p", "ss@host"},
      {"https://us%40er:p%3Ass%2F%25@host:8443/r", "us@er", "p:ss/%", "host:8443"},
      {"HTTPS://tok@Host/r", "tok", nullptr, "Host"},
      {"https://:pw@host/r", "", "pw", "host"},
      {"https://user:@host/r", "user", "", "host"},
      {"https://user@[::1]:8080/r", "user", nullptr, "[::1]:8080"},
      {"https://host/a@b", nullptr, nullptr, "host"},
      {"https://u:p@host?x@y/r", "u", "p", "host"},
      {"https://h?x@y/r", nullptr, nullptr, "h"},
      {"https://a:b:c@host/", "a", "b:c", "host"},
      {"https://%zz:%4@host/", "%zz", "%4", "host"},
      {"https://u%00:p@host/", "u%00", "p", "host"},
      {"https://u@h%41st", "u", nullptr, "hAst"},
      {"ssh://git@h/r", "git", nullptr, "h"},
  };
  for (const Case& c : cases) {
    const std::optional<GitUrl> url = ParseGitUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->has_userinfo, c.username != nullptr) << c.url;
    if (c.username) {
      EXPECT_EQ(url->username, c.username) << c.url;
    }
    EXPECT_EQ(url->password.has_value(), c.password != nullptr) << c.url;
    if (c.password) {
      EXPECT_EQ(*url->password, c.password) << c.url;
    }
    EXPECT_EQ(url->host, c.host) << c.url;
  }
  for (const char* no_scheme : {"git@github.com:o/r.git", "/srv/r", "://h", ""}) {
    EXPECT_FALSE(ParseGitUrl(no_scheme)) << no_scheme;
  }
}

TEST(UrlCredentialsTest, PreparesUrlsForGit) {
  struct Case {
    const char* url;
    const char* want;      // nullptr: refused
    const char* username;  // nullptr: no credential
    const char* password;
    const char* host;
  };
  const Case cases[] = {
      {"HTTPS://ghp_tok@Host/r", "https://Host/r", "ghp_tok", "", "Host"},
      // A user name alone is handed to git as written: the user's own
      // helpers give its password. A token, or no name at all, is not one.
      {"HTTPS://alice@Host/r", "https://alice@Host/r", nullptr, nullptr, nullptr},
      {"https://al%40ice@127.1:0080/r", "https://al%40ice@127.1:0080/r", nullptr, nullptr, nullptr},
      {"https://0123456789abcdef0123456789abcdef01234567@h/r", "https://h/r",
       "0123456789abcdef0123456789abcdef01234567", "", "h"},
      {"https://@h/r", "https://h/r", "", "", "h"},
      {"https://glpat-abc@h/r", "https://h/r", "glpat-abc", "", "h"},
      {"https://alice%3aTOK@h/r", "https://h/r", "alice:TOK", "", "h"},
      {"https://abcdefghij0123456789abcdefghij01@h/r", "https://h/r",
       "abcdefghij0123456789abcdefghij01", "", "h"},
      {"https://firstname-lastname-of-a-long-name@h/r",
       "https://firstname-lastname-of-a-long-name@h/r", nullptr, nullptr, nullptr},
      {"https://alice:@h/r", "https://h/r", "alice", "", "h"},
      {"https://al%0Aice@h/r", nullptr, nullptr, nullptr, nullptr},
      {"Http://u:p%40w@h:81/r?q@x", "http://h:81/r?q@x", "u", "p@w", "h:81"},
      {"HTTPS://host/r", "https://host/r", nullptr, nullptr, nullptr},
      {"ssh://git@h/r", "ssh://git@h/r", nullptr, nullptr, nullptr},
      {"git@h:r", "git@h:r", nullptr, nullptr, nullptr},
      {"https://user:p@ss@host/r", nullptr, nullptr, nullptr, nullptr},
      {"https://u:a%0Ab@host/r", nullptr, nullptr, nullptr, nullptr},
      {"https://u%0D:b@host/r", nullptr, nullptr, nullptr, nullptr},
      {"http://alice%3aTOK%40host/r.git", nullptr, nullptr, nullptr, nullptr},
      {"http://alice:pa?ss@host/r.git", nullptr, nullptr, nullptr, nullptr},
      {"https://TO#K@host/r.git", nullptr, nullptr, nullptr, nullptr},
      {"https://host/r.git?a:b@c", "https://host/r.git?a:b@c", nullptr, nullptr, nullptr},
      {"http://[alice:T/OK@host]/r.git", nullptr, nullptr, nullptr, nullptr},
      // The host as libcurl spells it, the credential's host the same.
      {"http://u:p@127.1:0080/r", "http://127.0.0.1:80/r", "u", "p", "127.0.0.1:80"},
      {"http://u:p@0x7F000001/r", "http://127.0.0.1/r", "u", "p", "127.0.0.1"},
      {"http://u:p@%6Cocal%68ost:9/r", "http://localhost:9/r", "u", "p", "localhost:9"},
      {"http://u:p@[0:0:0:0:0:0:0:1]:9/r", "http://[::1]:9/r", "u", "p", "[::1]:9"},
      {"http://u:p@[ABCD::1]/r", "http://[ABCD::1]/r", "u", "p", "[ABCD::1]"},
      {"http://u:p@Host.Example.:443/r", "http://Host.Example.:443/r", "u", "p",
       "Host.Example.:443"},
      {"http://u:p@h%2Fx/r", "http://h%2Fx/r", "u", "p", "h/x"},
  };
  for (const Case& c : cases) {
    const Result<UrlForGit> prepared = PrepareUrl(c.url);
    ASSERT_EQ(prepared.ok(), c.want != nullptr) << c.url;
    if (!prepared.ok()) {
      EXPECT_EQ(prepared.status().code(), StatusCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(prepared->url, c.want);
    ASSERT_EQ(prepared->credential.has_value(), c.username != nullptr) << c.url;
    if (!c.username) continue;
    EXPECT_EQ(prepared->credential->username, c.username);
    EXPECT_EQ(prepared->credential->password, c.password);
    EXPECT_EQ(prepared->credential->host, c.host);
  }
  EXPECT_EQ(PrepareUrl("https://user:p@ss@host/r").status().message(), kRawAtInUserInfo);
  EXPECT_EQ(PrepareUrl("https://u:a%0Ab@host/r").status().message(), kLineBreakInUrl);
  EXPECT_EQ(PrepareUrl("http://alice%3ATOK%40host/r.git").status().message(), kAtInHost);
  EXPECT_EQ(PrepareUrl("https://u:p@h%40st/r").status().message(), kAtInHost);
  EXPECT_EQ(PrepareUrl("http://alice:pa?ss@host/r.git").status().message(), kQueryMarkInUserInfo);
  EXPECT_EQ(PrepareUrl("HTTPS://t#k@host:9").status().message(), kQueryMarkInUserInfo);
  EXPECT_EQ(PrepareUrl("http://[alice:T/OK@host]/r.git").status().message(), kUnclosedBracket);
}

// Host spellings as libcurl gives them once parsed.
TEST(UrlCredentialsTest, SpellsHostsAsLibcurl) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0177.0.0.01:08080", "127.0.0.1:8080"},
      {"2130706433", "127.0.0.1"},
      {"256.0.0.1", "256.0.0.1"},
      {"127.0.0.0x100", "127.0.0.0x100"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"127..1", "127..1"},
      {"08.1", "08.1"},
      {"[0:0:0:0:0:0:0:1]:00", "[::1]:0"},
      {"[::1%25lo]", "[::1%25lo]"},
      {"%31%32%37.1", "127.0.0.1"},
      {"h%40x", "h%40x"},
      {"LocalHost:", "LocalHost:"},
      {"h:x1", "h:x1"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(CurlHostSpelling(raw), want) << raw;
}

// One reading of a port for the URL's spelling and the credential sweep.
TEST(UrlCredentialsTest, ReadsPortsAsLibcurl) {
  EXPECT_EQ(PortNumber("0443"), "443");
  EXPECT_EQ(PortNumber("000"), "0");
  EXPECT_EQ(PortNumber("8080"), "8080");
  EXPECT_EQ(PortNumber(""), std::nullopt);
  EXPECT_EQ(PortNumber("44x"), std::nullopt);
  EXPECT_EQ(PortNumber("+443"), std::nullopt);
}

}  // namespace
}  // namespace quillon::git
