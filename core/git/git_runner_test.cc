#include "core/git/git_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

GitResult Git(const std::string& folder, const std::string& fragment,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  GitInvocation inv;
  inv.folder = folder;
  inv.fragment = fragment;
  inv.timeout = timeout;
  inv.env = GitEnvironment();
  inv.config = ServerConfig();
  return RunGit(inv);
}

TEST(GitRunnerTest, RunsInFolderWithSpacesAndQuotes) {
  test::ScratchDir d;
  const std::string folder = d.Sub("my 'odd' \"repo\"");
  d.MakeDir("my 'odd' \"repo\"");
  ASSERT_TRUE(Git(folder, "init -q").ok);
  const GitResult r = Git(folder, "rev-parse --is-inside-work-tree");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, "true\n");
}

TEST(GitRunnerTest, FailureKeepsStreamsVerbatim) {
  test::ScratchDir d;
  const GitResult r = Git(d.path(), "rev-parse --is-inside-work-tree");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 128);
  EXPECT_NE(r.stderr_text.find("not a git repository"), std::string::npos) << r.stderr_text;
}

TEST(GitRunnerTest, QuotedWordsReachGitAsOneArgument) {
  test::ScratchDir d;
  ASSERT_TRUE(Git(d.path(), "init -q").ok);
  const GitResult r = Git(d.path(), "rev-parse --sq-quote 'a b' \"c|d\" '$HOME'");
  EXPECT_EQ(r.stdout_text, " 'a b' 'c|d' '$HOME'\n");
}

TEST(GitRunnerTest, UnclosedQuoteNeverStartsGit) {
  const GitResult r = Git("/", "log 'unclosed");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_FALSE(r.stderr_text.empty());
}

TEST(GitRunnerTest, MissingProgramLooksLikeShellNotFound) {
  GitInvocation inv;
  inv.folder = "/";
  inv.fragment = "status";
  inv.program = "quillon-no-such-git";
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.stderr_text.find("not found"), std::string::npos);
}

TEST(GitRunnerTest, TimeoutRecordIsExact) {
  test::ScratchDir d;
  d.Write("hanging-git", "#!/bin/sh\necho partial\nsleep 30\n");
  chmod(d.Sub("hanging-git").c_str(), 0755);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "status";
  inv.program = d.Sub("hanging-git");
  inv.timeout = std::chrono::milliseconds(200);
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "Command timed out");
}

TEST(GitRunnerTest, OutputPastItsBudgetIsReportedAsCutNeverAsComplete) {
  test::ScratchDir d;
  // A stand-in for git whose answer is larger than any real one.
  d.Write("git", "#!/bin/sh\nhead -c 200000000 /dev/zero\n");
  chmod(d.Sub("git").c_str(), 0755);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "log -p";
  inv.env = GitEnvironment();
  inv.program = d.Sub("git");
  const GitResult r = RunGit(inv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, kOutputCutText);
  EXPECT_EQ(r.code, -1);
}

TEST(GitRunnerTest, NoPromptOrEditorWithoutTerminal) {
  ::setenv("GIT_EDITOR", "vi", 1);
  const std::vector<std::string> env = GitEnvironment();
  ::unsetenv("GIT_EDITOR");
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("GIT_TERMINAL_PROMPT="), 1);
  EXPECT_EQ(count("GIT_EDITOR="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_EDITOR=:"), env.end());
}

// What a setting given to RunGit reaches git as: `git config --get-all KEY`
// run with them in place.
std::vector<std::string> SeenValues(const GitInvocation& settings, const std::string& key) {
  GitInvocation inv = settings;
  inv.folder = "/";
  inv.fragment = "config --get-all '" + key + "'";
  const GitResult r = RunGit(inv);
  std::vector<std::string> values;
  std::string_view out = r.stdout_text;
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    values.emplace_back(out.substr(0, eol));
    out.remove_prefix(eol == std::string_view::npos ? out.size() : eol + 1);
  }
  return values;
}

TEST(GitRunnerTest, SettingsReachGitOnTheCommandLineOrInTheirPrivateFile) {
  using V = std::vector<std::string>;
  GitInvocation inv;
  inv.env = GitEnvironment();
  inv.config = ServerConfig();
  const std::vector<ConfigEntry> read_only = ReadOnlyConfig();
  inv.config.insert(inv.config.end(), read_only.begin(), read_only.end());
  // Values that need the file's quoting: quotes, backslashes, a tab, a
  // comment sign, blanks at both ends; subsections with dots and quotes,
  // and with a tab.
  inv.private_config = {{"url.https://h/a\"b\\c.d.insteadOf", " x\\y\"z\t#;1 "},
                        {"url.https://h/t\tab.insteadOf", "tab"},
                        {"quillon.test", "second"},
                        {"quillon.test", ""}};
  EXPECT_EQ(SeenValues(inv, "safe.bareRepository"), V{"explicit"});
  EXPECT_EQ(SeenValues(inv, "core.hooksPath"), V{"/dev/null"});
  EXPECT_EQ(SeenValues(inv, "url.https://h/a\"b\\c.d.insteadof"), V{" x\\y\"z\t#;1 "});
  EXPECT_EQ(SeenValues(inv, "url.https://h/t\tab.insteadof"), V{"tab"});
  EXPECT_EQ(SeenValues(inv, "quillon.test"), (V{"second", ""}));
  EXPECT_EQ(ConfigArgs({{"a.b", "c=d"}, {"e.f", ""}}), (V{"-c", "a.b=c=d", "-c", "e.f="}));
}

TEST(GitRunnerTest, PrivateSettingsGitCannotReadBackNeverRun) {
  for (const ConfigEntry& bad : std::vector<ConfigEntry>{
           {"nodot", "v"}, {".a", "v"}, {"a.", "v"}, {"a.b", "line\nbreak"}, {"a.x\ny.b", "v"}}) {
    GitInvocation inv;
    inv.folder = "/";
    inv.fragment = "version";
    inv.private_config = {bad};
    const GitResult r = RunGit(inv);
    EXPECT_FALSE(r.ok) << bad.key;
    EXPECT_EQ(r.code, -1) << bad.key;
    EXPECT_EQ(r.stderr_text, "a setting git cannot read back: " + bad.key);
  }
}

// Sets HOME for one test, and puts the old one back.
class HomeFor {
 public:
  explicit HomeFor(const std::string& home) {
    if (const char* old = getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFor() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;

 private:
  std::optional<std::string> old_;
};

// The private file exists only while git runs, in a folder only its owner
// can list (a token in it must not be left where others find it), and only
// its owner can read it.
TEST(GitRunnerTest, PrivateSettingsFileIsOwnersOnlyAndRemoved) {
  test::ScratchDir d;
  d.MakeDir("home");
  d.MakeDir("tmp");
  const HomeFor home(d.Sub("home"));
  ::setenv("TMPDIR", d.Sub("tmp").c_str(), 1);
  GitInvocation inv;
  inv.folder = d.path();
  inv.env = GitEnvironment();
  inv.fragment =
      "-c \"alias.seen=!ls -ld $HOME/.quillon/git-private $HOME/.quillon/git-private/settings-* "
      "| cut -c1-10\" seen";
  inv.private_config = {{"quillon.secret", "s3cret"}};
  const GitResult r = RunGit(inv);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(r.stdout_text, "drwx------\n-rw-------\n") << r.stderr_text;
  EXPECT_TRUE(std::filesystem::is_empty(d.Sub("tmp")));
  // The settings file is gone; the batch ssh of GitEnvironment() stays.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(d.Sub("home/.quillon/git-private")))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"batch-ssh"});
  // A private folder others may open is never used.
  ASSERT_EQ(chmod(d.Sub("home/.quillon/git-private").c_str(), 0755), 0);
  const GitResult refused = RunGit(inv);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.stderr_text.find("cannot use the private folder"), std::string::npos)
      << refused.stderr_text;
}

// What a killed server left: files of processes that are gone, and old
// settings files of the temporary folder; nothing else.
TEST(GitRunnerTest, LeftoverPrivateFilesAreRemovedAtStart) {
  test::ScratchDir d;
  d.MakeDir("home/.quillon/git-private");
  d.MakeDir("tmp");
  ASSERT_EQ(chmod(d.Sub("home/.quillon/git-private").c_str(), 0700), 0);
  const HomeFor home(d.Sub("home"));
  ::setenv("TMPDIR", d.Sub("tmp").c_str(), 1);
  // A process that is gone: a child of ours, reaped.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string gone = "settings-" + std::to_string(child) + "-abcdef";
  const std::string alive = "settings-" + std::to_string(getppid()) + "-abcdef";
  d.Write("home/.quillon/git-private/" + gone, "[url]\n");
  d.Write("home/.quillon/git-private/" + alive, "[url]\n");
  d.Write("home/.quillon/git-private/notes.txt", "mine\n");
  d.Write("tmp/quillon-git-settings-Ab12Cd", "[url]\n");
  d.Write("tmp/quillon-git-settings-Fresh1", "[url]\n");
  d.Write("tmp/quillon-git-message-Ab12Cd", "msg\n");
  const struct timespec old_times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, d.Sub("tmp/quillon-git-settings-Ab12Cd").c_str(), old_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, d.Sub("tmp/quillon-git-message-Ab12Cd").c_str(), old_times, 0), 0);
  EXPECT_EQ(RemoveLeftoverPrivateFiles(), 2);
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(d.Sub("home/.quillon/git-private/" + gone)));
  EXPECT_TRUE(std::filesystem::exists(d.Sub("home/.quillon/git-private/" + alive)));
  EXPECT_TRUE(std::filesystem::exists(d.Sub("home/.quillon/git-private/notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(d.Sub("tmp/quillon-git-settings-Ab12Cd")));
  EXPECT_TRUE(std::filesystem::exists(d.Sub("tmp/quillon-git-settings-Fresh1")));
  EXPECT_TRUE(std::filesystem::exists(d.Sub("tmp/quillon-git-message-Ab12Cd")));
}

// A git killed by a signal while something it started still holds its
// pipes is answered when it ends, saying so, not at the time limit.
TEST(GitRunnerTest, KilledGitIsAnsweredWhenItEnds) {
  test::ScratchDir d;
  d.Write("fake-git", "#!/bin/sh\necho partial >&2\nsleep 60 &\nkill -9 $$\n");
  ASSERT_EQ(chmod(d.Sub("fake-git").c_str(), 0755), 0);
  GitInvocation inv;
  inv.program = d.Sub("fake-git");
  inv.folder = d.path();
  inv.fragment = "status";
  inv.timeout = std::chrono::milliseconds(60000);
  const auto start = std::chrono::steady_clock::now();
  const GitResult r = RunGit(inv);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -9);
  EXPECT_EQ(r.stderr_text, "partial\n" + KilledText(9));
  EXPECT_EQ(KilledText(9), "git was killed by signal 9 (Killed)\n");
}

TEST(GitRunnerTest, CredentialsGoBesideTheCommandLine) {
  GitInvocation inv;
  AddCredentials(&inv,
                 Credentials{{HttpCredential{"h:8443", "u", "p w", "https://h:8443", "", false}},
                             {{"url.https://h/r.git.insteadOf", "https://tok@h/r.git"}}});
  ASSERT_EQ(inv.private_config.size(), 1u);
  EXPECT_EQ(inv.private_config[0].value, "https://tok@h/r.git");
  // For the credential's origin alone, the list of helpers starts over with
  // the one that answers for it: the user's keep every other origin.
  ASSERT_EQ(inv.config.size(), 2u);
  EXPECT_EQ(inv.config[0].key, "credential.https://h:8443.helper");
  EXPECT_EQ(inv.config[0].value, "");
  EXPECT_EQ(inv.config[1].key, "credential.https://h:8443.helper");
  for (const std::string& arg : ConfigArgs(inv.config)) {
    EXPECT_EQ(arg.find("p w"), std::string::npos);
    EXPECT_EQ(arg.find("tok"), std::string::npos);
  }
  EXPECT_NE(std::find(inv.env.begin(), inv.env.end(), "QUILLON_GIT_HOST_0=h:8443"), inv.env.end());
  EXPECT_NE(std::find(inv.env.begin(), inv.env.end(), "QUILLON_GIT_PASSWORD_0=p w"), inv.env.end());
  // The rest of the environment is kept.
  EXPECT_GT(inv.env.size(), 3u);
  EXPECT_NE(std::find(inv.env.begin(), inv.env.end(), "QUILLON_GIT_PROTOCOL_0=https"),
            inv.env.end());
  // A password without a user name goes through the same helper, with a
  // user name in its place: no header of its own, which would follow a
  // redirect.
  GitInvocation no_user;
  AddCredentials(&no_user,
                 Credentials{{HttpCredential{"h", "", "T0K", "HTTP://h", "", false}}, {}});
  EXPECT_TRUE(no_user.private_config.empty());
  EXPECT_NE(
      std::find(no_user.env.begin(), no_user.env.end(), "QUILLON_GIT_USERNAME_0=x-token-auth"),
      no_user.env.end());
  EXPECT_NE(std::find(no_user.env.begin(), no_user.env.end(), "QUILLON_GIT_PROTOCOL_0=http"),
            no_user.env.end());
  GitInvocation rules_only;
  AddCredentials(&rules_only, Credentials{{}, {{"url.https://h/.insteadOf", "x"}}});
  EXPECT_TRUE(rules_only.config.empty());
  for (const std::string& e : rules_only.env) EXPECT_NE(e.rfind("QUILLON_GIT_", 0), 0u) << e;
}

TEST(GitRunnerTest, HelpersAreClearedForTheCredentialsOriginsOnly) {
  const auto keys = [](const Credentials& credentials) {
    GitInvocation inv;
    AddCredentials(&inv, credentials);
    std::vector<std::string> out;
    for (const ConfigEntry& entry : inv.config)
      out.push_back(entry.key + "=" + entry.value.substr(0, 2));
    return out;
  };
  // One reset and one helper per origin, each once.
  EXPECT_EQ(keys(Credentials{{HttpCredential{"h", "u", "p", "https://h", "", false},
                              HttpCredential{"h", "v", "q", "https://h", "b.git", true},
                              HttpCredential{"g:81", "w", "r", "http://g:81", "", false}},
                             {}}),
            (std::vector<std::string>{
                "credential.https://h.helper=", "credential.https://h.helper=!f",
                "credential.http://g:81.helper=", "credential.http://g:81.helper=!f",
                "credential.useHttpPath=tr"}));
  // A credential of no known origin clears every helper.
  EXPECT_EQ(keys(Credentials{{HttpCredential{"h", "u", "p", "https://h", "", false},
                              HttpCredential{"g", "w", "r", "", "", false}},
                             {}}),
            (std::vector<std::string>{"credential.helper=", "credential.helper=!f"}));
}

// What `git credential fill` answers for `url` with the helper of
// AddCredentials(credential) alone: "user:password", or "" when nothing
// answered (git then fails: no terminal may ask).
std::string HelperAnswer(const test::ScratchDir& d, const HttpCredential& credential,
                         const std::string& url) {
  d.Write("request", "url=" + url + "\n\n");
  d.Write("git-with-request", "#!/bin/sh\nexec git \"$@\" < '" + d.Sub("request") + "'\n");
  chmod(d.Sub("git-with-request").c_str(), 0755);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "credential fill";
  inv.program = d.Sub("git-with-request");
  inv.env = GitEnvironment();
  AddCredentials(&inv, Credentials{{credential}, {}});
  const GitResult r = RunGit(inv);
  if (!r.ok) return "";
  std::string user;
  std::string password;
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("username=", 0) == 0) user = line.substr(9);
    if (line.rfind("password=", 0) == 0) password = line.substr(9);
  }
  return user + ":" + password;
}

// The helper is bound to the origin its credential came from: a redirect
// to another port or host, or to plain http on the same host, gets nothing.
TEST(GitRunnerTest, TheHelperAnswersForItsOriginOnly) {
  test::ScratchDir d;
  const HttpCredential with_user{"h.test:8443", "u", "p w", "https://h.test:8443", "", false};
  const HttpCredential token_alone{"h.test", "", "T0K", "https://h.test", "", false};
  const struct {
    const HttpCredential* credential;
    const char* url;
    const char* answer;
  } cases[] = {
      {&with_user, "https://h.test:8443/r.git", "u:p w"},
      {&with_user, "https://h.test:8444/r.git", ""},
      {&with_user, "https://other.test:8443/r.git", ""},
      {&with_user, "http://h.test:8443/r.git", ""},
      {&token_alone, "https://h.test/r.git", "x-token-auth:T0K"},
      {&token_alone, "http://h.test/r.git", ""},
      {&token_alone, "https://h.test:444/r.git", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HelperAnswer(d, *c.credential, c.url), c.answer) << c.url;
  }
}

// A folder holding HEAD, objects/ and refs/ is a bare repository to git's
// discovery; it is used only when named as one.
TEST(GitRunnerTest, EmbeddedBareRepositoryIsNotDiscovered) {
  test::ScratchDir d;
  d.MakeDir("evil");
  ASSERT_TRUE(Git(d.Sub("evil"), "init -q --bare").ok);
  const GitResult r = Git(d.Sub("evil"), "rev-parse --git-dir");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.stderr_text.find("safe.bareRepository"), std::string::npos) << r.stderr_text;
  GitInvocation named;
  named.folder = d.path();
  named.fragment = "--git-dir=evil rev-parse --is-bare-repository";
  named.env = GitEnvironment();
  named.config = ServerConfig();
  EXPECT_EQ(RunGit(named).stdout_text, "true\n");
}

// A run that was not planned as a connection reaches no remote, even one
// the user's settings allow by name, and neither does a git it starts.
TEST(GitRunnerTest, ForbiddenConnectionsReachNoRemote) {
  test::ScratchDir d;
  d.MakeDir("remote.git");
  ASSERT_TRUE(Git(d.Sub("remote.git"), "init -q --bare").ok);
  for (const bool forbidden : {false, true}) {
    GitInvocation inv;
    inv.folder = d.path();
    inv.fragment = "-c protocol.file.allow=always ls-remote 'file://" + d.Sub("remote.git") + "'";
    inv.env = GitEnvironment();
    if (forbidden) ForbidConnections(&inv);
    const GitResult r = RunGit(inv);
    EXPECT_EQ(r.ok, !forbidden) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, forbidden ? "fatal: transport 'file' not allowed\n" : "");
  }
}

// The look a read's wait is driven by: answers yes from its `answer_at`th
// call on.
class FakeFifoLook : public proc::FifoLook {
 public:
  explicit FakeFifoLook(int answer_at) : answer_at_(answer_at) {}
  bool WaitsToOpenFifo(pid_t) override { return ++calls_ >= answer_at_; }
  int calls() const { return calls_; }

 private:
  int answer_at_;
  int calls_ = 0;
};

TEST(GitRunnerTest, AReadWhoseGitWaitsOnAFifoEndsWithTheRepositoryNamed) {
  test::ScratchDir d;
  d.Write("hanging-git", "#!/bin/sh\necho partial\nsleep 30\n");
  chmod(d.Sub("hanging-git").c_str(), 0755);
  FakeFifoLook look(2);
  GitInvocation inv;
  inv.folder = d.path();
  inv.fragment = "status";
  inv.program = d.Sub("hanging-git");
  inv.fifo_look = &look;
  inv.fifo_look_every = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  const GitResult r = RunGit(inv);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Seen waiting on kFifoLooksToEnd looks in a row.
  EXPECT_EQ(look.calls(), 2 + kFifoLooksToEnd - 1);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.waited_on_fifo);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text,
            "Cannot read the repository: git waited to open a FIFO (a named pipe) "
            "while reading " +
                d.path() + "; a read does not wait on it");
}

// A read on real git: a FIFO only git opens (a work tree's .gitattributes,
// the current branch's ref) ends it at once; a submodule's git, started by
// the read's git, is looked at too, and a plain read with a submodule is
// never ended.
class RealFifoRead : public ::testing::TestWithParam<std::string> {};

// The /proc look, counting its looks.
class CountedLook : public proc::FifoLook {
 public:
  bool WaitsToOpenFifo(pid_t root) override {
    ++calls;
    return proc::ProcFifoLook().WaitsToOpenFifo(root);
  }
  int calls = 0;
};

GitInvocation LookedRead(const std::string& folder, const std::string& fragment,
                         proc::FifoLook* look = &proc::ProcFifoLook()) {
  GitInvocation inv;
  inv.folder = folder;
  inv.fragment = fragment;
  inv.timeout = std::chrono::milliseconds(20000);
  inv.env = GitEnvironment();
  inv.config = ServerConfig();
  inv.fifo_look = look;
  inv.fifo_look_first = std::chrono::milliseconds(0);
  inv.fifo_look_every = std::chrono::milliseconds(2);
  return inv;
}

// proj with a committed a.txt and a submodule "sub" (a folder of its own
// repository, checked out), each with a changed file.
void MakeRepoWithSubmodule(const test::ScratchDir& d) {
  for (const char* name : {"proj", "proj/sub"}) {
    const std::string dir = d.Sub(name);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(Git(dir, "init -q").ok);
    d.Write(std::string(name) + "/a.txt", "x\n");
    d.Write(std::string(name) + "/.gitattributes", "*.txt text\n");
    ASSERT_TRUE(Git(dir, "add a.txt .gitattributes").ok);
    ASSERT_TRUE(Git(dir, "-c user.name=t -c user.email=t@e commit -qm one").ok);
  }
  ASSERT_TRUE(Git(d.Sub("proj"), "add sub").ok);
  ASSERT_TRUE(Git(d.Sub("proj"), "-c user.name=t -c user.email=t@e commit -qm sub").ok);
  d.Write("proj/a.txt", "y\n");
  d.Write("proj/sub/a.txt", "y\n");
}

TEST_P(RealFifoRead, EndsAtOnce) {
  test::ScratchDir d;
  MakeRepoWithSubmodule(d);
  const std::string fifo = d.Sub(GetParam());
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  const GitResult r = RunGit(LookedRead(d.Sub("proj"), "status --porcelain"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.waited_on_fifo) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, FifoWaitText(d.Sub("proj")));
}

INSTANTIATE_TEST_SUITE_P(Planted, RealFifoRead,
                         ::testing::Values("proj/.gitattributes", "proj/sub/.gitattributes"));

TEST(GitRunnerTest, AReadWithASubmoduleUnderTheLookIsNeverEnded) {
  test::ScratchDir d;
  MakeRepoWithSubmodule(d);
  for (const char* fragment :
       {"status --porcelain", "diff", "log --oneline", "diff --submodule=diff"}) {
    CountedLook look;
    const GitResult r = RunGit(LookedRead(d.Sub("proj"), fragment, &look));
    EXPECT_TRUE(r.ok) << fragment << ": " << r.stderr_text;
    EXPECT_FALSE(r.waited_on_fifo) << fragment;
    EXPECT_GT(look.calls, 0) << fragment;  // looked at while git ran
  }
}

TEST(GitRunnerTest, ReadMemoryIsHalfThePhysicalMemoryAtLeastOneGiB) {
  EXPECT_EQ(GitReadMemoryFor(24ULL << 30), 12ULL << 30);
  EXPECT_EQ(GitReadMemoryFor(3ULL << 30), 3ULL << 29);
  EXPECT_EQ(GitReadMemoryFor(1ULL << 30), 1ULL << 30);
  EXPECT_EQ(GitReadMemoryFor(512ULL << 20), 1ULL << 30);
  EXPECT_EQ(GitReadMemoryFor(std::nullopt), 1ULL << 30);
  EXPECT_GE(GitReadMemory(), kGitReadMemoryFloor);
  EXPECT_EQ(MemoryExceededText(256ULL << 20),
            "Cannot read the repository: git needed more than 256 MiB to read it");
}

// git reads a file of attributes to its end: /dev/zero in its place grows
// git until the limit fails it, at once, with the limit named; a git that
// fails otherwise under a limit keeps its own words.
TEST(GitRunnerTest, ReadPastItsMemoryLimitFailsNamingIt) {
  test::ScratchDir dir;
  const std::string repo = dir.path() + "/r";
  ASSERT_TRUE(Git(dir.path(), "init -q r").ok);
  ASSERT_EQ(symlink("/dev/zero", (repo + "/.git/info/attributes").c_str()), 0);
  std::ofstream(repo + "/a.txt") << "a\n";
  GitInvocation inv;
  inv.folder = repo;
  inv.fragment = "check-attr -a a.txt";
  inv.env = GitEnvironment();
  inv.config = ServerConfig();
  inv.memory_limit = 64ULL << 20;
  const GitResult ended = RunGit(inv);
  EXPECT_FALSE(ended.ok);
  EXPECT_EQ(ended.stderr_text,
            "Cannot read the repository: git needed more than 64 MiB to read it");
  inv.fragment = "rev-parse --verify nosuchref";
  const GitResult other = RunGit(inv);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.stderr_text, "fatal: Needed a single revision\n");
}

// A server that runs under a data limit lower than the one a read asks
// for: git gets the server's, and the answer names that one, not the one
// asked for. (Set above what the helper has, in MiB: a sanitizer build's
// shadow counts terabytes, and there the git part is left out.)
TEST(GitRunnerTest, AReadUnderTheServersLowerLimitNamesThatLimit) {
  test::ScratchDir dir;
  const std::string repo = dir.path() + "/r";
  ASSERT_TRUE(Git(dir.path(), "init -q r").ok);
  ASSERT_EQ(symlink("/dev/zero", (repo + "/.git/info/attributes").c_str()), 0);
  std::ofstream(repo + "/a.txt") << "a\n";
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    unsigned long long own = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmData:", 0) == 0) own = std::stoull(line.substr(7)) * 1024;
    }
    if (own > (1ULL << 30)) _exit(0);
    own = ((own >> 20) + 128) << 20;
    struct rlimit low = {own, own};
    if (setrlimit(RLIMIT_DATA, &low) != 0) _exit(2);
    GitInvocation inv;
    inv.folder = repo;
    inv.fragment = "check-attr -a a.txt";
    inv.env = GitEnvironment();
    inv.config = ServerConfig();
    inv.memory_limit = own + (1ULL << 30);
    const GitResult ended = RunGit(inv);
    _exit(!ended.ok && ended.stderr_text == MemoryExceededText(own) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quillon::git
