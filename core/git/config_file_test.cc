/*
 * Checks the configuration parser, editor and listing readers against fixed expectations: parsed
 * text is flattened into a one-line listing, and drops are flattened into a key-and-values
 * summary, so each case compares a single string. The file tests go through a scratch directory
 * and look at bytes, modes, inodes and lock files on disk. They cover the lock, the mode, link
 * handling, refusals and the case where nothing changes.
 */
#include "core/git/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

// The variables as `git config -z --list` shows them ("key=value|",
// "key|" without a value), or the refusal.
std::string Listing(std::string_view text) {
  // A refusal returns its message in place of the listing, so a case expecting "bad config line N"
  // compares the same way as one expecting variables.
  Result<std::vector<ConfigSection>> parsed = ParseConfigText(text);
  if (!parsed.ok()) return parsed.status().message();
  std::string out;
  for (const ConfigSection& section : *parsed) {
    for (const ConfigVariable& v : section.variables) {
      // A variable without "=" prints as "key|" and an empty value as "key=|", so the listing
      // tells the two apart.
      out += v.key + (v.value ? "=" + *v.value : "") + "|";
    }
  }
  return out;
}

// Each case's expectation is what git 2.30 and 2.39 list for the same file.
TEST(ConfigFileTest, ReadsWhatGitReads) {
  // Some cases need their expected value traced. "k = one \\\n  two" keeps the one space before
  // the backslash and the two that open the next line, giving "one   two". "k = a \t b  " keeps
  // its three inner blanks as spaces and loses the trailing two. In "[a \"b\"][c]k", the first
  // section has no variables and lists nothing.
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[core]\n\tbare = false\n", "core.bare=false|"},
      {"[Core]\n\tBaRe = x\n", "core.bare=x|"},
      {"[url \"https://T@github.com/\"]\n\tinsteadOf = https://github.com/\n",
       "url.https://T@github.com/.insteadof=https://github.com/|"},
      {"[remote \"Origin\"]\n url = a\n", "remote.Origin.url=a|"},
      {"[remote.Origin]\n url = a\n", "remote.origin.url=a|"},
      {"[a.b \"C\"]\nk = 1\n", "a.b.C.k=1|"},
      {"[a \"x\\y\\\"z\\\\w\"]\nk=1\n", "a.xy\"z\\w.k=1|"},
      {"[a]\nk = x # c\nl = \"y # not ; comment\" ; c\n", "a.k=x|a.l=y # not ; comment|"},
      {"[a]\nk = one \\\n  two\n", "a.k=one   two|"},
      {"[a]\r\n\tk = v\r\n", "a.k=v|"},
      {"[a]\nk=v\r", "a.k=v|"},
      {"[a]\nk = \"a\\tb\\nc\\\\d\\\"e\"\n", "a.k=a\tb\nc\\d\"e|"},
      {"[a]\nflag\n", "a.flag|"},
      {"[a] k = 1", "a.k=1|"},
      {"[a \"b\"][c]k\n", "c.k|"},
      {"\xEF\xBB\xBF[a]\nk=1\n", "a.k=1|"},
      {"k = 1\n[a]\n", "k=1|"},
      {"[a]\nk = a \t b  \n", "a.k=a   b|"},
      {"[a]\nk=\"\" x\n", "a.k=x|"},
      {"# c\n; d\n\n[a]\n  # e\n  k\t=\tv\n", "a.k=v|"},
      {"", ""},
      {"[a\n", "bad config line 1"},
      {"[a \"b\" ]\n", "bad config line 1"},
      {"[a \"b\nc\"]\n", "bad config line 1"},
      {"[]\n", "bad config line 1"},
      {"\xEF\xBBx", "bad config line 1"},
      {"[a]\nk = \"x\n", "bad config line 2"},
      {"[a]\nk = \\q\n", "bad config line 2"},
      {"[a]\nk # c\n", "bad config line 2"},
      {"[a]\n1k=1\n", "bad config line 2"},
      {"[a]\nk\r= 1\n", "bad config line 2"},
  };
  // Streaming the input after a failure names the failing case, since the table has no labels.
  for (const Case& c : cases) EXPECT_EQ(Listing(c.text), c.want) << c.text;
}

// Prints each dropped key as "key:v1,v2,;", with "(none)" for a variable written without "=". For
// example, "credential.helper:(none),,;" means one value-less variable followed by one empty
// value.
std::string Values(const DroppedVariables& d) {
  std::string out;
  for (const DroppedKey& key : d.dropped) {
    out += key.key + ":";
    for (const auto& v : key.values) out += (v ? *v : "(none)") + ",";
    out += ";";
  }
  return out;
}

TEST(ConfigFileTest, DropsExactlyTheNamedVariables) {
  const std::string rule = "url.https://T@github.com/.insteadof";
  struct Case {
    std::string text;
    std::string want;
    std::string values;
  };
  const Case cases[] = {
      // Every value of the key goes, and the section it leaves empty.
      {"[core]\n\tbare = false\n[url \"https://T@github.com/\"]\n\tinsteadOf = "
       "https://github.com/\n\tinsteadOf = gh:\n[user]\n\tname = x\n",
       "[core]\n\tbare = false\n[user]\n\tname = x\n", rule + ":https://github.com/,gh:,;"},
      // Another variable keeps the section.
      {"[url \"https://T@github.com/\"]\n\tinsteadOf = a\n\tpushInsteadOf = b\n",
       "[url \"https://T@github.com/\"]\n\tpushInsteadOf = b\n", rule + ":a,;"},
      // Comments stay; the header's own comment goes with it.
      {"[url \"https://T@github.com/\"] # mine\n\t# note\n\tinsteadOf = a ; why\n[b]\n",
       "\t# note\n[b]\n", rule + ":a,;"},
      // On the header's line.
      {"[url \"https://T@github.com/\"] insteadOf = a\n[b]\nk=1\n", "[b]\nk=1\n", rule + ":a,;"},
      {"[a][url \"https://T@github.com/\"]\n\tinsteadOf = x\n[b]\n", "[a]\n[b]\n", rule + ":x,;"},
      // CR LF line ends stay as they were.
      {"[a]\r\n\tk = 1\r\n[url \"https://T@github.com/\"]\r\n\tinsteadOf = x\r\n",
       "[a]\r\n\tk = 1\r\n", rule + ":x,;"},
      // A continued value goes whole.
      {"[url \"https://T@github.com/\"]\n\tinsteadOf = a\\\n  b\n[c]\n", "[c]\n", rule + ":a  b,;"},
      // Section and name in any case; the subsection as written only.
      {"[URL \"https://T@github.com/\"]\n\tINSTEADOF = a\n[url \"https://t@github.com/\"]\n\t"
       "insteadof = b\n",
       "[url \"https://t@github.com/\"]\n\tinsteadof = b\n", rule + ":a,;"},
      // Without a final line end; a section twice; a value without "=".
      {"[a]\nj=1\n[url \"https://T@github.com/\"]\n\tinsteadOf = x", "[a]\nj=1\n", rule + ":x,;"},
      {"[url \"https://T@github.com/\"]\n\tinsteadOf = a\n[b]\nk=1\n[url "
       "\"https://T@github.com/\"]\n\tx = 2\n\tinsteadOf\n",
       "[b]\nk=1\n[url \"https://T@github.com/\"]\n\tx = 2\n", rule + ":a,(none),;"},
      // A section that was empty before stays.
      {"[empty]\n[url \"https://T@github.com/\"]\n\tinsteadOf = x\n", "[empty]\n", rule + ":x,;"},
      // Nothing named: untouched.
      {"[url \"https://mirror/\"]\n\tinsteadOf = https://T@github.com/\n",
       "[url \"https://mirror/\"]\n\tinsteadOf = https://T@github.com/\n", ""},
  };
  // Each case also reparses the remaining text, so a drop that left a broken header or an open
  // quote would fail here even when the expected text matched.
  for (const Case& c : cases) {
    Result<DroppedVariables> dropped = DropConfigVariables(c.text, {rule});
    ASSERT_TRUE(dropped.ok()) << c.text;
    EXPECT_EQ(dropped->text, c.want) << c.text;
    EXPECT_EQ(Values(*dropped), c.values) << c.text;
    // What stays reads as before, less the dropped key.
    EXPECT_TRUE(ParseConfigText(dropped->text).ok());
  }
  // The older dotted header "[url.t]" lower-cases its subsection, so the key "url.t.insteadof"
  // matches it.
  EXPECT_EQ(Values(*DropConfigVariables("[url.t]\n\tinsteadOf = a\n", {"url.t.insteadof"})),
            "url.t.insteadof:a,;");
  // The only variable goes, which empties the section, so its header goes too and nothing is left.
  EXPECT_EQ(DropConfigVariables("[url.t]\n\tinsteadOf = a\n", {"url.t.insteadof"})->text, "");
  // A drop refuses what the parser refuses, with the same line count.
  EXPECT_EQ(DropConfigVariables("[a]\nk = \"open\n", {rule}).status().message(),
            "bad config line 2");
}

// DropConfigSections takes only the plain "credential" section, in any letter case, and never one
// with a subsection. Every byte outside the dropped lines must survive.
TEST(ConfigFileTest, DropsPlainSectionsKeepingEveryOtherByte) {
  struct Case {
    std::string text;
    std::string want;
    std::string values;
  };
  // In the first case the lone CR after "note" does not end the line. So "sshCommand = touch m" is
  // part of core.comment's value and stays.
  const Case cases[] = {
      // A lone CR is part of a value for git; CR LF stays CR LF.
      {"[alias]\r\n\tx = \"!echo a\rb\"\r\n[credential]\r\n\thelper = store\r\n"
       "[core]\r\n\tcomment = note\r\tsshCommand = touch m\r\n",
       "[alias]\r\n\tx = \"!echo a\rb\"\r\n[core]\r\n\tcomment = note\r\tsshCommand = touch m\r\n",
       "credential.helper:store,;"},
      // Any letter case, several sections, a value-less and an empty value;
      // a subsection for one URL stays.
      {"[Credential]\n\thelper\n[credential \"https://h\"]\n\thelper = x\n[credential]\n"
       "\thelper =\n\tusername = me\n",
       "[credential \"https://h\"]\n\thelper = x\n",
       "credential.helper:(none),,;credential.username:me,;"},
      // Comments stay, and a section already empty.
      {"[credential]\n# mine\n[user]\n\tname = x\n[credential]\n",
       "[credential]\n# mine\n[user]\n\tname = x\n[credential]\n", ""},
  };
  for (const Case& c : cases) {
    Result<DroppedVariables> dropped = DropConfigSections(c.text, "credential");
    ASSERT_TRUE(dropped.ok()) << c.text;
    EXPECT_EQ(dropped->text, c.want) << c.text;
    EXPECT_EQ(Values(*dropped), c.values) << c.text;
  }
  // The refusal covers text inside the section being dropped.
  EXPECT_EQ(DropConfigSections("[credential]\n\tx = \"open\n", "credential").status().message(),
            "bad config line 2");
}

// ReplaceConfigValue always writes the new value in double quotes and keeps the line's own CR LF.
TEST(ConfigFileTest, ReplacesOneValueInPlace) {
  const std::string text =
      "[remote \"o\"]\r\n\turl = https://h/r\r\n\tfetch = +refs/heads/*:refs/remotes/o/*\r\n"
      "[remote \"p\"]\n\turl = https://h/r\n\turl = https://h/r\n";
  Result<std::string> once =
      ReplaceConfigValue(text, "remote.o.url", "https://h/r", "https://u:p@h/r");
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(*once,
            "[remote \"o\"]\r\n\turl = \"https://u:p@h/r\"\r\n\tfetch = "
            "+refs/heads/*:refs/remotes/o/*\r\n"
            "[remote \"p\"]\n\turl = https://h/r\n\turl = https://h/r\n");
  // The last of several equal values.
  EXPECT_EQ(*ReplaceConfigValue(text, "remote.p.url", "https://h/r", "x"),
            "[remote \"o\"]\r\n\turl = https://h/r\r\n\tfetch = "
            "+refs/heads/*:refs/remotes/o/*\r\n"
            "[remote \"p\"]\n\turl = https://h/r\n\turl = \"x\"\n");
  // A key whose value never equals the old value gives not found, not an unchanged text.
  EXPECT_EQ(ReplaceConfigValue(text, "remote.o.url", "https://other/", "x").status().code(),
            StatusCode::kNotFound);
  // Whatever the value holds, git reads back exactly it.
  const std::string tricky = "a\"b\\c\td\ne # f ; g  ";
  Result<std::string> written = ReplaceConfigValue("[r]\nk = v", "r.k", "v", tricky);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(Listing(*written), "r.k=" + tricky + "|");
  // A NUL cannot be quoted, so the value is refused.
  EXPECT_FALSE(QuoteConfigValue(std::string("a\0b", 3)).ok());
}

TEST(ConfigFileTest, ReadsTheOriginListing) {
  using namespace std::string_literals;
  // In -z output each record is the origin and a NUL, then the key, a line feed, the value and a
  // NUL. A key followed directly by NUL has no value. The trailing "file:cut" has no NUL and is
  // dropped, which leaves three entries.
  const std::string out =
      "file:.git/config\0url.https://T@github.com/.insteadof\nhttps://github.com/\0"s +
      "file:/h/.gitconfig\0url.x.insteadof\0"s + "command line:\0url.y.insteadof\na\nb\0"s +
      "file:cut";
  const std::vector<OriginEntry> entries = ParseOriginListing(out);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].origin, "file:.git/config");
  EXPECT_EQ(entries[0].key, "url.https://T@github.com/.insteadof");
  EXPECT_EQ(entries[0].value, "https://github.com/");
  EXPECT_EQ(entries[1].key, "url.x.insteadof");
  EXPECT_FALSE(entries[1].value.has_value());
  // Only the first line feed splits key from value, so later ones stay in the value.
  EXPECT_EQ(entries[2].value, "a\nb");
  EXPECT_EQ(OriginFile(entries[0].origin), ".git/config");
  EXPECT_EQ(OriginFile(entries[1].origin), "/h/.gitconfig");
  // An origin without the "file:" prefix names no file.
  EXPECT_EQ(OriginFile(entries[2].origin), "");
}

TEST(ConfigFileTest, ReadsTheScopedOriginListing) {
  using namespace std::string_literals;
  // With --show-scope the scope and a NUL come before the origin. The trailing "global\0file:cut"
  // is cut short, which leaves two entries.
  const std::string out =
      "global\0file:/h/.gitconfig\0url.https://u:t@github.com/.insteadof\nx\0"s +
      "local\0file:.git/config\0url.y.insteadof\0"s + "global\0file:cut"s;
  const std::vector<OriginEntry> entries = ParseScopedOriginListing(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].scope, "global");
  EXPECT_EQ(entries[0].origin, "file:/h/.gitconfig");
  EXPECT_EQ(entries[0].key, "url.https://u:t@github.com/.insteadof");
  EXPECT_EQ(entries[0].value, "x");
  EXPECT_EQ(entries[1].scope, "local");
  EXPECT_EQ(entries[1].key, "url.y.insteadof");
  EXPECT_FALSE(entries[1].value.has_value());
  // Skipping the seven bytes of "global" and its NUL starts the unscoped reader at an origin, and
  // that reader leaves scope empty.
  EXPECT_EQ(ParseOriginListing(out.substr(7))[0].scope, "");
}

// Opening in binary mode keeps CR LF bytes as written, so expectations compare the exact bytes.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers nullopt when the key is absent, which tells EditConfigFile to leave the file alone.
// Parse errors pass through as the edit's error.
ConfigEdit DropKey(const std::string& key) {
  return [key](std::string_view text) -> Result<std::optional<std::string>> {
    Result<DroppedVariables> d = DropConfigVariables(text, {key});
    if (!d.ok()) return d.status();
    if (d->dropped.empty()) return std::optional<std::string>();
    return std::optional<std::string>(d->text);
  };
}

// The mode 0640 must survive the rename of the lock file over the config, and the lock must be
// gone afterwards.
TEST(ConfigFileTest, EditsUnderGitsLockKeepingTheMode) {
  test::ScratchDir dir;
  const std::string path = dir.Sub("config");
  dir.Write("config", "[a]\n\tk = 1\n\tj = 2\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(EditConfigFile(path, DropKey("a.k")).ok());
  EXPECT_EQ(Read(path), "[a]\n\tj = 2\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0);

  // Nothing to change: the very file stays.
  const ino_t before = st.st_ino;
  // Nothing is dropped, so no rename happens and the inode stays the same.
  ASSERT_TRUE(EditConfigFile(path, DropKey("a.missing")).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);

  // A file git would refuse is refused, and the lock goes with the refusal.
  dir.Write("bad", "[a]\nk = \"open\n");
  // The parse refusal comes back as the edit's status. The file keeps its bytes and the lock is
  // still removed.
  EXPECT_EQ(EditConfigFile(dir.Sub("bad"), DropKey("a.k")).message(), "bad config line 2");
  EXPECT_EQ(Read(dir.Sub("bad")), "[a]\nk = \"open\n");
  EXPECT_NE(access(dir.Sub("bad.lock").c_str(), F_OK), 0);
}

TEST(ConfigFileTest, RefusesAHeldLockALinkAndWhatIsNoFile) {
  test::ScratchDir dir;
  dir.Write("config", "[a]\n\tk = 1\n");
  // A lock file that already exists counts as held by another git.
  dir.Write("config.lock", "another git's");
  const Status locked = EditConfigFile(dir.Sub("config"), DropKey("a.k"));
  // A held lock gives a conflict. The existing lock keeps its content, so it was neither removed
  // nor overwritten.
  EXPECT_EQ(locked.code(), StatusCode::kConflict);
  EXPECT_EQ(locked.message(), "Unable to create '" + dir.Sub("config.lock") +
                                  "': File exists (another git process seems to be writing it)");
  EXPECT_EQ(Read(dir.Sub("config")), "[a]\n\tk = 1\n");
  EXPECT_EQ(Read(dir.Sub("config.lock")), "another git's");

  // Under the default link policy a symbolic link is refused, even one pointing at a valid config
  // file.
  dir.Link(dir.Sub("config"), "linked");
  const Status linked = EditConfigFile(dir.Sub("linked"), DropKey("a.k"));
  EXPECT_EQ(linked.message(), dir.Sub("linked") + " is a symbolic link; not edited");
  EXPECT_EQ(Read(dir.Sub("config")), "[a]\n\tk = 1\n");
  EXPECT_EQ(EditConfigFile(dir.Sub("missing"), DropKey("a.k")).code(), StatusCode::kNotFound);
  // A directory is refused as not a regular file.
  dir.MakeDir("folder");
  EXPECT_EQ(EditConfigFile(dir.Sub("folder"), DropKey("a.k")).message(),
            dir.Sub("folder") + " is not a regular file; not edited");
}

// With kFollow the link's target is edited in place. The link itself stays a link, and the target
// keeps its mode 0604.
TEST(ConfigFileTest, FollowsALinkOnlyWhenTold) {
  test::ScratchDir dir;
  dir.MakeDir("dotfiles");
  dir.Write("dotfiles/gitconfig", "[a]\r\n\tk = 1\r\n\tj = 2\r\n");
  const std::string target = dir.Sub("dotfiles/gitconfig");
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  dir.Link(target, ".gitconfig");
  ASSERT_TRUE(EditConfigFile(dir.Sub(".gitconfig"), DropKey("a.k"), ConfigLink::kFollow).ok());
  EXPECT_EQ(Read(target), "[a]\r\n\tj = 2\r\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir.Sub(".gitconfig").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_NE(access((target + ".lock").c_str(), F_OK), 0);
  // The lock git takes is the target's.
  dir.Write("dotfiles/gitconfig.lock", "");
  // The lock is taken beside the target, so a lock next to the target blocks an edit made through
  // the link.
  EXPECT_EQ(EditConfigFile(dir.Sub(".gitconfig"), DropKey("a.j"), ConfigLink::kFollow).code(),
            StatusCode::kConflict);
  dir.Link(dir.Sub("nowhere"), "dangling");
  // A link that leads nowhere fails even when links are followed.
  EXPECT_FALSE(EditConfigFile(dir.Sub("dangling"), DropKey("a.j"), ConfigLink::kFollow).ok());
  EXPECT_EQ(EditConfigFile(dir.Sub(".gitconfig"), DropKey("a.j"), ConfigLink::kRefuse).message(),
            dir.Sub(".gitconfig") + " is a symbolic link; not edited");
}

}  // namespace
}  // namespace quillon::git
