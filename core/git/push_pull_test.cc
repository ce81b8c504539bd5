/*
 * Drives Push and Pull through a FakeRunner, which records each git call and returns the scripted
 * result for the commands a test names. Each record holds the command line, folder, time limit,
 * credential handed and URL rules. The tests check argument order, refusals that happen before any
 * git call, auth-failure detection, the status fallback for conflicts, and that credentials from
 * remote URLs or from a user's rule reach git beside the command line, never on it.
 */
#include "core/git/push_pull.h"

#include <gtest/gtest.h>

#include "core/git/url_credentials.h"
#include "core/git/url_rewrites.h"
#include "core/testing/fake_git_runner.h"

namespace quillon::git {
namespace {

using V = std::vector<std::string>;
using namespace std::string_literals;

// The listing of the settings on where to connect every push and pull asks for.
constexpr char kListUrls[] =
    "config -z --get-regexp "
    "^(remote\\..*\\.(url|pushurl)|url\\..*\\.(insteadof|pushinsteadof)|"
    "branch\\..*\\.(remote|pushremote)|remote\\.pushdefault)$";

// When both set_upstream and force are true, only --force is passed. An empty remote is left out.
// An empty branch is replaced by the current branch from rev-parse ("cur"). "a b" stays one
// argument, and Line only joins it with spaces.
TEST(PushTest, Arguments) {
  struct Case {
    const char* remote;
    const char* branch;
    bool set_upstream;
    bool force;
    const char* want;
  };
  const Case cases[] = {
      {"origin", "main", false, false, "push --recurse-submodules=no --end-of-options origin main"},
      {"origin", "main", true, false,
       "push --recurse-submodules=no -u --end-of-options origin main"},
      {"origin", "main", true, true,
       "push --recurse-submodules=no --force --end-of-options origin main"},
      {"", "main", false, false, "push --recurse-submodules=no --end-of-options main"},
      {"up", "a b", false, false, "push --recurse-submodules=no --end-of-options up a b"},
      {"origin", "", false, false, "push --recurse-submodules=no --end-of-options origin cur"},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.On("rev-parse --abbrev-ref HEAD", Ran("cur\n"));
    // Aggregate order: folder, remote, branch, set_upstream, force.
    PushRequest request{"/r", c.remote, c.branch, c.set_upstream, c.force};
    const Result<SyncOutcome> out = Push(git, request);
    ASSERT_TRUE(out.ok()) << c.want;
    // calls.back() is the push itself, which runs after the settings listing and, for an empty
    // branch, after rev-parse.
    EXPECT_EQ(git.calls.back().line, c.want);
    EXPECT_EQ(git.calls.back().folder, "/r");
    EXPECT_EQ(git.calls.back().limit, kSyncTimeLimit);
  }
}

// Each operand is refused with kInvalidArgument before git runs at all: a remote that looks like
// an option, a branch that looks like an option, a forcing refspec ("+") and a renaming refspec
// (":").
TEST(PushTest, RefusesOperandsGitWouldMisread) {
  struct Case {
    const char* remote;
    const char* branch;
    const char* error;
  };
  const Case cases[] = {
      {"--receive-pack=x", "main", "Invalid remote name: --receive-pack=x"},
      {"origin", "-f", "Invalid branch name: -f"},
      {"origin", "+main", "Invalid branch name: +main"},
      {"origin", "main:other", "Invalid branch name: main:other"},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    const Result<SyncOutcome> out = Push(git, PushRequest{"/r", c.remote, c.branch, false, false});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(out.status().message(), c.error);
    EXPECT_TRUE(git.calls.empty());
  }
}

// A failing rev-parse yields no current branch, so Push returns ok with no_branch set. Only
// rev-parse has run: the branch is checked before settings are listed or a push is built.
TEST(PushTest, NoBranchAnywhereRunsNoPush) {
  FakeRunner git;
  git.On("rev-parse", Failed(128, "fatal: not a git repository"));
  const Result<SyncOutcome> out = Push(git, PushRequest{"/r", "origin", "", false, false});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->no_branch);
  EXPECT_EQ(git.Lines(), V{"rev-parse --abbrev-ref HEAD"});
}

// auth_failed needs both a failed run and authentication-failure text. A rejected non-fast-forward
// push fails but is not an auth failure.
TEST(PushTest, RefusedCredentialsAreAuthFailures) {
  FakeRunner git;
  git.On("push", Failed(128, "fatal: Authentication failed for 'https://h/r.git/'\n"));
  const Result<SyncOutcome> out = Push(git, PushRequest{"/r", "origin", "main", false, false});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->auth_failed);
  FakeRunner other;
  other.On("push", Failed(1, "! [rejected] main -> main (fetch first)\n"));
  EXPECT_FALSE(Push(other, PushRequest{"/r", "origin", "main", false, false})->auth_failed);
}

// Pull passes no --end-of-options, and a nullopt branch leaves the branch operand out. Every case
// first lists the connection settings (kListUrls), then runs the pull under kSyncTimeLimit.
TEST(PullTest, Arguments) {
  struct Case {
    const char* remote;
    std::optional<std::string> branch;
    PullStrategy strategy;
    bool unrelated;
    const char* want;
  };
  const Case cases[] = {
      {"origin", std::nullopt, PullStrategy::kDefault, false,
       "pull --no-recurse-submodules origin"},
      {"origin", "main", PullStrategy::kRebase, false,
       "pull --no-recurse-submodules --rebase origin main"},
      {"origin", std::nullopt, PullStrategy::kFastForwardOnly, true,
       "pull --no-recurse-submodules --ff-only --allow-unrelated-histories origin"},
      {"origin", "a b", PullStrategy::kMerge, false,
       "pull --no-recurse-submodules --no-rebase origin a b"},
      {"", std::nullopt, PullStrategy::kDefault, false, "pull --no-recurse-submodules"},
      {"", "main", PullStrategy::kDefault, false, "pull --no-recurse-submodules main"},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    const Result<SyncOutcome> out =
        Pull(git, PullRequest{"/r", c.remote, c.branch, c.strategy, c.unrelated});
    ASSERT_TRUE(out.ok()) << c.want;
    EXPECT_EQ(git.Lines().front(), kListUrls);
    EXPECT_EQ(git.calls.back().line, c.want);
    EXPECT_EQ(git.calls.back().limit, kSyncTimeLimit);
  }
  // Matching is exact and case-sensitive, so "Rebase" falls back to kDefault.
  EXPECT_EQ(ParsePullStrategy("Rebase"), PullStrategy::kDefault);
  EXPECT_EQ(ParsePullStrategy("ff-only"), PullStrategy::kFastForwardOnly);
}

// The pull times out (exit -1) without printing CONFLICT lines, so Pull asks "status --porcelain",
// and its UU entry sets has_conflicts. When the pull output already reports a conflict, no status
// call follows.
TEST(PullTest, FailureWithoutConflictLinesAsksStatus) {
  FakeRunner git;
  git.On("pull --no-recurse-submodules", Failed(-1, "Command timed out"))
      .On("status --porcelain", Ran("UU a.txt\n"));
  const Result<SyncOutcome> out =
      Pull(git, PullRequest{"/r", "origin", std::nullopt, PullStrategy::kDefault, false});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->flags.has_conflicts);
  EXPECT_EQ(git.Lines(),
            (V{kListUrls, "pull --no-recurse-submodules origin", "status --porcelain"}));

  FakeRunner clean;
  clean.On("pull --no-recurse-submodules",
           Failed(1, "CONFLICT (content): Merge conflict in a.txt\n"));
  EXPECT_TRUE(Pull(clean, PullRequest{"/r", "origin", std::nullopt, PullStrategy::kDefault, false})
                  ->flags.has_conflicts);
  EXPECT_EQ(clean.Lines(), (V{kListUrls, "pull --no-recurse-submodules origin"}));
}

// calls[0] is the settings listing and calls[1] the pull. The command line carries the URL with
// its user info removed, while the token travels in the credential as the username. For "a:b" the
// password is "b".
TEST(PullTest, RemoteUrlCredentialsGoBesideTheCommandLine) {
  FakeRunner git;
  ASSERT_TRUE(
      Pull(git, PullRequest{"/r", "https://ghp_tok@h/r.git", "main", PullStrategy::kDefault, false})
          .ok());
  EXPECT_EQ(git.calls[1].line, "pull --no-recurse-submodules https://h/r.git main");
  ASSERT_TRUE(git.calls[1].credential);
  EXPECT_EQ(git.calls[1].credential->username, "ghp_tok");
  FakeRunner push;
  ASSERT_TRUE(Push(push, PushRequest{"/r", "http://a:b@h/r.git", "main", false, false}).ok());
  EXPECT_EQ(push.calls[1].line,
            "push --recurse-submodules=no --end-of-options http://h/r.git main");
  EXPECT_EQ(push.calls[1].credential->password, "b");
}

using Rules = std::vector<std::pair<std::string, std::string>>;

// Flattens the rules handed with a call into key/value pairs, so whole rule sets can be compared.
Rules RulesOf(const FakeRunner::Call& call) {
  Rules rules;
  for (const ConfigEntry& e : call.url_rules) rules.emplace_back(e.key, e.value);
  return rules;
}

// A credential stored in a remote's URL: git gets the URLs of the remote it
// connects to mapped to their clean form, and the credential beside the
// command line. With no remote named, git's own choice is followed.
TEST(PullTest, CredentialsStoredInRemoteUrlsGoBesideTheCommandLine) {
  // config -z output: each entry is a key, a line feed, the value, then a NUL. origin has a token
  // URL and a user:password push URL, "up" is a plain local path, and "my.fork" is a remote name
  // containing a dot with an upper-case scheme. branch.side.remote points at my.fork.
  const std::string settings =
      "remote.origin.url\nhttps://ghp_tok@h/r.git\0remote.origin.pushurl\nhttps://u:p@push.h/"
      "r.git\0"
      "remote.up.url\n/srv/plain.git\0remote.my.fork.url\nHTTP://f:k@f.h/r.git\0"
      "branch.side.remote\nmy.fork\0"s;
  const Rules origin_rules = {{"url.https://h/r.git.insteadOf", "https://ghp_tok@h/r.git"},
                              {"url.https://push.h/r.git.insteadOf", "https://u:p@push.h/r.git"}};
  const Rules fork_rules = {{"url.http://f.h/r.git.insteadOf", "HTTP://f:k@f.h/r.git"}};
  struct Case {
    bool push;
    const char* remote;
    const char* branch;    // the current one
    const char* username;  // nullptr: no credential handed
    Rules rules;
    const char* host;
  };
  // A push to origin uses the push URL's user "u" and host push.h. "up" has nothing to hide, so no
  // credential, no rules and an empty host. With no remote named, the current branch decides:
  // "main" resolves to origin here, and "side" to its configured my.fork. Remote names are matched
  // case-sensitively, so "Origin" finds nothing.
  const Case cases[] = {
      {false, "origin", "main", "ghp_tok", origin_rules, "h"},
      {true, "origin", "main", "u", origin_rules, "push.h"},  // a push goes to the push URL
      {false, "my.fork", "main", "f", fork_rules, "f.h"},
      {true, "my.fork", "main", "f", fork_rules, "f.h"},
      {false, "up", "main", nullptr, {}, ""},
      {false, "", "main", "ghp_tok", origin_rules, "h"},
      {false, "", "side", "f", fork_rules, "f.h"},  // the branch's remote
      {false, "Origin", "main", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    FakeRunner git;
    git.On("config -z", Ran(settings)).On("rev-parse --abbrev-ref HEAD", Ran(c.branch + "\n"s));
    const Result<SyncOutcome> out =
        c.push ? Push(git, PushRequest{"/r", c.remote, "main", false, false})
               : Pull(git, PullRequest{"/r", c.remote, "main", PullStrategy::kDefault, false});
    ASSERT_TRUE(out.ok()) << c.remote;
    const FakeRunner::Call& sync = git.calls.back();
    EXPECT_EQ(RulesOf(sync), c.rules) << c.remote;
    EXPECT_EQ(sync.credential.has_value(), c.username != nullptr) << c.remote;
    if (c.username) {
      EXPECT_EQ(sync.credential->username, c.username) << c.remote;
    }
    EXPECT_EQ(out->host, c.host) << c.remote;
    // No recorded command line, from any call, may contain the token text.
    for (const std::string& line : git.Lines()) EXPECT_EQ(line.find("tok"), std::string::npos);
  }
  // Nothing stored (git config exits 1 when nothing matches): a plain run.
  FakeRunner none;
  // A failed listing with no output is read as no settings, so the pull runs with no credential
  // and no rules.
  none.On("config -z", Failed(1, ""));
  ASSERT_TRUE(
      Pull(none, PullRequest{"/r", "origin", std::nullopt, PullStrategy::kDefault, false}).ok());
  EXPECT_FALSE(none.calls.at(1).credential);
  EXPECT_TRUE(none.calls[1].url_rules.empty());
}

// A rule the user set by hand that writes a token into the URL: git is
// told to connect to the same place without it, the token goes beside.
TEST(PullTest, TokenWrittenInByAUsersRuleGoesBesideTheCommandLine) {
  FakeRunner git;
  git.On("config -z", Ran("url.https://ghp_x@git.h/.insteadof\nhttps://git.h/\0"
                          "remote.origin.url\nhttps://git.h/o/r.git\0"s));
  const Result<SyncOutcome> out =
      Pull(git, PullRequest{"/r", "origin", "main", PullStrategy::kDefault, false});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(RulesOf(git.calls.back()),
            (Rules{{"url.https://git.h/o/r.git.insteadOf", "https://git.h/o/r.git"}}));
  ASSERT_TRUE(git.calls.back().credential);
  EXPECT_EQ(git.calls.back().credential->username, "ghp_x");
  EXPECT_EQ(git.calls.back().credential->host, "git.h");
  // A rule that names the whole URL wins over any the server can add:
  // refused rather than shown.
  FakeRunner whole;
  // Here the user's rule already names the whole remote URL. No mapping rule can outmatch it, so
  // Pull refuses with kRuleWritesCredentials, and nothing ran after the listing.
  whole.On("config -z", Ran("url.https://ghp_x@git.h/o/r.git.insteadof\nhttps://git.h/o/r.git\0"
                            "remote.origin.url\nhttps://git.h/o/r.git\0"s));
  const Result<SyncOutcome> refused =
      Pull(whole, PullRequest{"/r", "origin", "main", PullStrategy::kDefault, false});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            std::string(kRuleWritesCredentials) +
                "https://git.h/o/r.git, and git would show them to every user of this machine: "
                "keep them in a credential helper instead");
  EXPECT_EQ(whole.Lines(), V{kListUrls});
}

TEST(PullTest, UrlsGitCannotUseAreRefused) {
  // Two URLs git cannot use: one with a raw '@' inside the user info, and one with an encoded line
  // feed in the password. Both are refused with kInvalidArgument before any git call.
  for (const char* remote : {"https://u:p@ss@h/r.git", "https://u:a%0Ab@h/r.git"}) {
    FakeRunner git;
    const Result<SyncOutcome> out =
        Pull(git, PullRequest{"/r", remote, "main", PullStrategy::kDefault, false});
    ASSERT_FALSE(out.ok()) << remote;
    EXPECT_EQ(out.status().code(), StatusCode::kInvalidArgument);
    EXPECT_TRUE(git.calls.empty());
  }
  FakeRunner stored;
  // The same raw '@' stored in a remote's settings is only found after the listing, and the
  // refusal message is kRawAtInUserInfo.
  stored.On("config -z", Ran("remote.origin.url\nhttps://u:p@ss@h/r.git\0"s));
  const Result<SyncOutcome> out = Push(stored, PushRequest{"/r", "origin", "main", false, false});
  EXPECT_EQ(out.status().message(), kRawAtInUserInfo);
}

TEST(PullTest, RefusesOptionLikeRemote) {
  FakeRunner git;
  // The remote looks like an option, so it is refused by name and git never runs.
  const Result<SyncOutcome> out = Pull(
      git, PullRequest{"/r", "--upload-pack=touch x", std::nullopt, PullStrategy::kDefault, false});
  EXPECT_EQ(out.status().message(), "Invalid remote name: --upload-pack=touch x");
  EXPECT_TRUE(git.calls.empty());
}

}  // namespace
}  // namespace quillon::git
