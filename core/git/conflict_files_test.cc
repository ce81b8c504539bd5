/*
 * Tests of listing and resolving conflicted files, run against scratch directories, a FakeRunner
 * whose replies to each git command are scripted, and two fake codecs. Each test builds a work
 * tree, scripts git with RepoWith (and Probe), then calls ListConflicts, ResolveConflict or
 * ScanForConflictMarkers. It checks both the result and, whenever a call refuses, that the file is
 * still byte for byte what was written. The budget tests compute a file's weight the way the
 * listing does: its bytes plus kConflictLineWeight for each line feed and one more.
 */
#include "core/git/conflict_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/fake_git_runner.h"
#include "core/testing/scratch_dir.h"

namespace quillon::git {
namespace {

using namespace std::string_literals;

// UTF-8 when the bytes are valid UTF-8 (a stand-in check: no byte >= 0x80),
// else Latin-1; "none" reads nothing.
class FakeCodec final : public TextCodec {
 public:
  // Cleared, Decode refuses every input; this drives ResolveConflict's plain "Cannot read file"
  // error.
  bool reads = true;
  // One byte at or above 0x80 anywhere sends the whole input through Latin1ToUtf8 under "latin-1";
  // otherwise the bytes pass through unchanged as "utf-8".
  std::optional<Decoded> Decode(std::string_view bytes) override {
    if (!reads) return std::nullopt;
    for (unsigned char c : bytes) {
      if (c >= 0x80) return Decoded{Latin1ToUtf8(bytes), "latin-1"};
    }
    return Decoded{std::string(bytes), "utf-8"};
  }
  // Hands the text back unchanged and records each encoding asked for, so a test can check that a
  // rewrite kept the encoding its file was decoded in.
  std::string Encode(std::string_view text, const std::string& encoding) override {
    encodings.push_back(encoding);
    return std::string(text);
  }
  std::vector<std::string> encodings;

 private:
  // Each byte at or above 0x80 becomes two bytes. 0xE9 gives 0xC0|(0xE9>>6) = 0xC3 and
  // 0x80|(0xE9&0x3F) = 0xA9, the "ours" line the listing test expects for l1.txt.
  static std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
};

// Two blocks with CRLF line ends: 96 bytes and 12 line feeds, so the budget tests weigh it at 96 +
// 96*13 = 1344.
constexpr char kConflicted[] =
    "a\r\n<<<<<<< HEAD\r\nmine\r\n=======\r\ntheirs\r\n>>>>>>> b\r\nz\r\n"
    "<<<<<<< HEAD\r\nm2\r\n=======\r\nt2\r\n>>>>>>> b\r\n";

// Binary mode, so CR bytes are compared exactly and a lost "\r" would show.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the repository probe prints for a work tree at `top`; the state
// files are looked up under top/.git.
GitResult Probe(const std::string& top) {
  // The work tree's top comes first, then the paths of git's state files under top/.git. Writing
  // CHERRY_PICK_HEAD there, as the step tests do, puts a cherry-pick in progress.
  return Ran(top + "\n" + top + "/.git/MERGE_HEAD\n" + top + "/.git/rebase-merge\n" + top +
             "/.git/rebase-apply\n" + top + "/.git/CHERRY_PICK_HEAD\n" + top +
             "/.git/REVERT_HEAD\n");
}

// A work tree at dir/repo whose git lists `unmerged` as unmerged.
FakeRunner RepoWith(const test::ScratchDir& dir, const std::string& unmerged_z,
                    const std::string& status_z) {
  // One runner serves both calls: ResolveConflict asks for unmerged names, ListConflicts for
  // status. Each test fills in the one it uses and passes "" for the other.
  FakeRunner git;
  git.On("rev-parse --show-toplevel", Probe(dir.Sub("repo")))
      .On("diff --name-only --diff-filter=U -z", Ran(unmerged_z))
      .On("status --porcelain -z -uno", Ran(status_z));
  return git;
}

// The call is made from repo/sub with a top-relative name. Taking theirs for block 1 turns the
// second block into "t2\r\n" and leaves the first block, so one block remains. CRLF ends survive
// through ToEditingText and FromEditingText.
TEST(ConflictFilesTest, ResolveRewritesOneBlockKeepingLineEnds) {
  test::ScratchDir dir;
  dir.MakeDir("repo/sub");
  dir.Write("repo/sub/c.txt", kConflicted);
  FakeRunner git = RepoWith(dir, "sub/c.txt\0"s, "");
  FakeCodec codec;
  const Result<Resolved> out = ResolveConflict(
      git, codec,
      ResolveRequest{dir.Sub("repo/sub"), dir.path(), "sub/c.txt", 1, ConflictChoice::kTheirs});
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->remaining_in_file, 1u);
  EXPECT_EQ(out->total_unmerged_files, 1u);
  EXPECT_EQ(ReadAll(dir.Sub("repo/sub/c.txt")),
            "a\r\n<<<<<<< HEAD\r\nmine\r\n=======\r\ntheirs\r\n>>>>>>> b\r\nz\r\nt2\r\n");
  EXPECT_EQ(codec.encodings, std::vector<std::string>{"utf-8"});
}

// Every case gets a fresh runner that lists only c.txt as unmerged, and c.txt must be unchanged
// after each refusal. clean.txt exists but is not unmerged, so the message echoes the name as
// typed, "./" included. "" names the folder itself, which is no regular file. Index 2 is past the
// two blocks, which are counted from 0.
TEST(ConflictFilesTest, ResolveRefusals) {
  test::ScratchDir dir;
  dir.MakeDir("repo");
  dir.Write("repo/c.txt", kConflicted);
  dir.Write("repo/clean.txt", kConflicted);
  dir.Write("outside.txt", kConflicted);
  struct Case {
    std::optional<std::string> file;
    std::optional<std::size_t> index;
    bool codec_reads;
    StatusCode code;
    const char* error;
  };
  const Case cases[] = {
      {"clean.txt", 0, true, StatusCode::kNotFound, "clean.txt has no unresolved conflict"},
      {"./clean.txt", 0, true, StatusCode::kNotFound, "./clean.txt has no unresolved conflict"},
      {"missing.txt", 0, true, StatusCode::kNotFound, "File not found"},
      {"", 0, true, StatusCode::kNotFound, "File not found"},  // the folder itself
      {"../outside.txt", 0, true, StatusCode::kNotFound, "File not found"},
      {std::nullopt, 0, true, StatusCode::kNotFound, "File not found"},  // not text
      {"c.txt", 2, true, StatusCode::kNotFound, "Conflict block not found"},
      {"c.txt", std::nullopt, true, StatusCode::kNotFound, "Conflict block not found"},
      {"c.txt", 0, false, StatusCode::kFailed, "Cannot read file"},
  };
  for (const Case& c : cases) {
    FakeRunner git = RepoWith(dir, "c.txt\0"s, "");
    FakeCodec codec;
    codec.reads = c.codec_reads;
    const Result<Resolved> out = ResolveConflict(
        git, codec,
        ResolveRequest{dir.Sub("repo"), dir.path(), c.file, c.index, ConflictChoice::kOurs});
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.status().code(), c.code);
    EXPECT_EQ(out.status().message(), c.error);
    EXPECT_EQ(ReadAll(dir.Sub("repo/c.txt")), kConflicted);
  }
}

// Status lists four entries. "M  other" is not unmerged, and gone.txt is unmerged but has no file,
// so only two are returned. Their paths come from the top even though the call starts in sub.
TEST(ConflictFilesTest, ListReadsUnmergedFilesFromTheTop) {
  test::ScratchDir dir;
  dir.MakeDir("repo/sub");
  dir.Write("repo/sub/c.txt", kConflicted);
  dir.Write("repo/l1.txt", "<<<<<<< HEAD\n\xe9\n=======\nx\n>>>>>>> b\n");
  const std::string status = "UU sub/c.txt\0M  other\0AA l1.txt\0UU gone.txt\0"s;
  FakeRunner git = RepoWith(dir, "", status);
  FakeCodec codec;
  const Result<std::vector<ConflictFile>> files =
      ListConflicts(git, codec, dir.Sub("repo/sub"), dir.path());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "sub/c.txt");
  EXPECT_EQ((*files)[0].blocks.size(), 2u);
  EXPECT_EQ((*files)[1].path, "l1.txt");
  ASSERT_EQ((*files)[1].blocks.size(), 1u);
  EXPECT_EQ((*files)[1].blocks[0].ours, std::vector<std::string>{"\xc3\xa9"});

  // With no reply scripted except a failing status, the listing stops with the plain status error.
  FakeRunner broken;
  broken.On("status", Failed(128, "fatal"));
  EXPECT_EQ(ListConflicts(broken, codec, dir.path(), dir.path()).status().message(),
            "Failed to get git status");
}

// Git lists both names as unmerged, but each reaches real/c.txt through a link (the file itself or
// a folder on the way). NamedPath then differs from the resolved target, so the call answers "File
// not found" and writes nothing.
TEST(ConflictFilesTest, ResolveNeverWritesThroughALink) {
  test::ScratchDir dir;
  dir.MakeDir("repo/real");
  dir.Write("repo/real/c.txt", kConflicted);
  dir.Link(dir.Sub("repo/real/c.txt"), "repo/link.txt");
  dir.Link(dir.Sub("repo/real"), "repo/dir");
  for (const char* named : {"link.txt", "dir/c.txt"}) {
    FakeRunner git = RepoWith(dir, "link.txt\0dir/c.txt\0real/c.txt\0"s, "");
    FakeCodec codec;
    const Result<Resolved> out = ResolveConflict(
        git, codec, ResolveRequest{dir.Sub("repo"), dir.path(), named, 0, ConflictChoice::kOurs});
    EXPECT_EQ(out.status().message(), "File not found") << named;
    EXPECT_EQ(ReadAll(dir.Sub("repo/real/c.txt")), kConflicted) << named;
  }
}

// The picked commit's diff names picked.txt and other.txt. other.txt is absent, so its scan finds
// no file. edited.txt holds markers but is outside the step's diff, so it is neither listed nor
// rewritten. Status shows " M" only, so nothing is unmerged.
TEST(ConflictFilesTest, MarkedFilesOfTheStepCountDuringACherryPick) {
  test::ScratchDir dir;
  dir.MakeDir("repo/.git");
  dir.Write("repo/.git/CHERRY_PICK_HEAD", "abc\n");
  dir.Write("repo/picked.txt", kConflicted);  // changed by the picked commit, staged then unstaged
  dir.Write("repo/edited.txt", kConflicted);  // markers the user typed elsewhere
  FakeRunner git = RepoWith(dir, "", " M picked.txt\0 M edited.txt\0"s);
  git.On("diff --name-only --no-renames -z CHERRY_PICK_HEAD~1 CHERRY_PICK_HEAD --",
         Ran("picked.txt\0other.txt\0"s));
  FakeCodec codec;
  const Result<std::vector<ConflictFile>> files =
      ListConflicts(git, codec, dir.Sub("repo"), dir.path());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "picked.txt");
  for (const char* name : {"picked.txt", "edited.txt"}) {
    const Result<Resolved> out = ResolveConflict(
        git, codec, ResolveRequest{dir.Sub("repo"), dir.path(), name, 0, ConflictChoice::kOurs});
    EXPECT_EQ(out.ok(), std::string(name) == "picked.txt") << name;
  }
  EXPECT_EQ(ReadAll(dir.Sub("repo/edited.txt")), kConflicted);
}

// The folder is inside ws, but the probe puts the top at repo, outside ws. Both calls refuse with
// a permission error before anything is read.
TEST(ConflictFilesTest, WorkTreeOutsideTheWorkspaceIsLeftAlone) {
  test::ScratchDir dir;
  dir.MakeDir("ws/proj");
  dir.MakeDir("repo");
  dir.Write("repo/c.txt", kConflicted);
  FakeRunner git = RepoWith(dir, "c.txt\0"s, "UU c.txt\0"s);
  FakeCodec codec;
  const Result<Resolved> out = ResolveConflict(
      git, codec,
      ResolveRequest{dir.Sub("ws/proj"), dir.Sub("ws"), "c.txt", 0, ConflictChoice::kOurs});
  EXPECT_EQ(out.status().code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(out.status().message(), "Repository is outside the workspace");
  EXPECT_EQ(ReadAll(dir.Sub("repo/c.txt")), kConflicted);
  EXPECT_EQ(ListConflicts(git, codec, dir.Sub("ws/proj"), dir.Sub("ws")).status().message(),
            "Repository is outside the workspace");
}

// Three marker lines take 28 bytes. "early" finds all three within its 50-byte budget and counts
// as marked. "late" reaches its budget first and is unchecked. "fits", at 50 bytes, reads clean
// under a budget of 50; under 49, the extra byte the scan asks for shows the file is larger. The
// FIFO, and a link to it, are no regular file after stat follows the link.
TEST(ConflictFilesTest, MarkerSearchWithinItsBudget) {
  test::ScratchDir dir;
  const std::string markers = "<<<<<<< a\n=======\n>>>>>>> b\n";
  // The start marker begins three bytes before the first 64 KiB read ends, so only the tail kept
  // between reads lets the scan find it.
  const std::string piece(64 * 1024 - 3, 'a');  // a marker split between two reads
  dir.Write("marked", markers);
  dir.Write("clean", "<<<<<<< a\n>>>>>>> b\n");
  dir.Write("split", piece + markers);
  dir.Write("late", std::string(100, 'a') + markers);
  dir.Write("early", markers + std::string(100, 'a'));
  dir.Write("fits", std::string(50, 'a'));
  dir.MakeDir("folder");
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  dir.Link(dir.Sub("fifo"), "to-fifo");
  struct Case {
    const char* name;
    size_t budget;
    MarkerScan want;
  };
  const Case cases[] = {
      {"marked", 1000, MarkerScan::kMarked},   {"clean", 1000, MarkerScan::kClean},
      {"split", 1 << 20, MarkerScan::kMarked}, {"late", 50, MarkerScan::kUnchecked},
      {"late", 1000, MarkerScan::kMarked},     {"early", 50, MarkerScan::kMarked},
      {"fits", 50, MarkerScan::kClean},        {"fits", 49, MarkerScan::kUnchecked},
      {"folder", 50, MarkerScan::kNoFile},     {"fifo", 50, MarkerScan::kNoFile},
      {"to-fifo", 50, MarkerScan::kNoFile},    {"missing", 50, MarkerScan::kNoFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanForConflictMarkers(dir.Sub(c.name), c.budget), c.want)
        << c.name << " " << c.budget;
  }
}

// A file of `size` bytes (sparse: no disk) beginning with `head`.
void WriteSized(const test::ScratchDir& dir, const std::string& rel, const std::string& head,
                off_t size) {
  dir.Write(rel, head);
  ASSERT_EQ(truncate(dir.Sub(rel).c_str(), size), 0);
}

// huge.txt is one byte over kConflictFileBytes: it is listed unreadable with no blocks, and
// neither neighbour is affected.
TEST(ConflictFilesTest, FilesPastTheBudgetsAreListedUnreadableAndNotRewritten) {
  test::ScratchDir dir;
  dir.MakeDir("repo");
  dir.Write("repo/a.txt", kConflicted);
  dir.Write("repo/b.txt", kConflicted);
  WriteSized(dir, "repo/huge.txt", kConflicted, off_t{kConflictFileBytes} + 1);
  const std::string status = "UU a.txt\0UU huge.txt\0UU b.txt\0"s;
  FakeCodec codec;
  FakeRunner git = RepoWith(dir, "", status);
  Result<std::vector<ConflictFile>> files = ListConflicts(git, codec, dir.Sub("repo"), dir.path());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_FALSE((*files)[0].unreadable);
  EXPECT_TRUE((*files)[1].unreadable);
  EXPECT_TRUE((*files)[1].blocks.empty());
  EXPECT_FALSE((*files)[2].unreadable);
  // The listing's own budget, counted in weight (the bytes and 96 a line):
  // what a.txt took leaves too little for b.txt.
  const size_t size = sizeof kConflicted - 1;
  const size_t lines = std::count(kConflicted, kConflicted + size, '\n') + 1;
  const size_t weight = size + kConflictLineWeight * lines;
  // file_bytes = 96 and a listing budget of 2016. a.txt spends 1344, leaving 672. huge.txt is
  // counted 0 and marked unreadable. b.txt is read whole, but its 1344 exceeds the 672 left, so it
  // is past the listing budget.
  files = ListConflicts(git, codec, dir.Sub("repo"), dir.path(), size, weight + weight / 2);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].blocks.size(), 2u);
  EXPECT_TRUE((*files)[1].unreadable);
  EXPECT_FALSE((*files)[1].past_listing_budget);
  EXPECT_FALSE((*files)[2].unreadable);
  EXPECT_TRUE((*files)[2].past_listing_budget);  // said as such, not "Cannot read file"
  EXPECT_TRUE((*files)[2].blocks.empty());

  // The budget every listing shares: a listing takes what its files need
  // (a.txt and b.txt; huge.txt is not read) before it reads, and holds it
  // for its caller; a second one can take only what is left of the gate.
  ByteGate gate(4 * weight);
  ByteGate::Hold hold;
  files = ListConflicts(git, codec, dir.Sub("repo"), dir.path(), kConflictFileBytes,
                        kConflictListingBytes, &gate, &hold);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(hold.bytes(), 2 * weight);
  EXPECT_EQ(gate.held(), 2 * weight);
  // A gate of 2016 bytes lets this listing hold a.txt's 1344 but not b.txt's as well. With no hold
  // passed, what was taken goes back when the call returns.
  ByteGate small(weight + weight / 2);
  files = ListConflicts(git, codec, dir.Sub("repo"), dir.path(), kConflictFileBytes,
                        kConflictListingBytes, &small, nullptr);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].blocks.size(), 2u);
  EXPECT_TRUE((*files)[2].past_listing_budget);
  EXPECT_EQ(small.held(), 0u);  // no hold asked for: given back at once

  // ReadFileUpTo refuses huge.txt as an invalid argument, giving the error with 16 << 20 =
  // 16777216; the sparse file keeps its size. Lowering file_bytes to 95 refuses the 96-byte a.txt
  // in the same way.
  FakeRunner resolving = RepoWith(dir, "huge.txt\0a.txt\0"s, "");
  Result<Resolved> out = ResolveConflict(
      resolving, codec,
      ResolveRequest{dir.Sub("repo"), dir.path(), "huge.txt", 0, ConflictChoice::kOurs});
  EXPECT_EQ(out.status().code(), StatusCode::kFailed);
  EXPECT_EQ(out.status().message(), "Cannot read file (larger than 16777216 bytes)");
  struct stat st;
  ASSERT_EQ(stat(dir.Sub("repo/huge.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{kConflictFileBytes} + 1);
  out = ResolveConflict(
      resolving, codec,
      ResolveRequest{dir.Sub("repo"), dir.path(), "a.txt", 0, ConflictChoice::kOurs, size - 1});
  EXPECT_EQ(out.status().message(),
            "Cannot read file (larger than " + std::to_string(size - 1) + " bytes)");
  EXPECT_EQ(ReadAll(dir.Sub("repo/a.txt")), kConflicted);
}

// Decodes as FakeCodec does; the first call appends `growth` to the file at
// `grows` (an editor saving it while the listing reads the one before).
class GrowingCodec final : public TextCodec {
 public:
  // The first Decode, of a.txt, appends to b.txt after WeightsNeeded has counted b.txt at 1344 but
  // before b.txt is read.
  GrowingCodec(std::string grows, std::string growth)
      : grows_(std::move(grows)), growth_(std::move(growth)) {}
  std::optional<Decoded> Decode(std::string_view bytes) override {
    if (!grown_) {
      grown_ = true;
      std::ofstream(grows_, std::ios::app) << growth_;
    }
    return Decoded{std::string(bytes), "utf-8"};
  }
  std::string Encode(std::string_view text, const std::string&) override {
    return std::string(text);
  }

 private:
  std::string grows_, growth_;
  bool grown_ = false;
};

// The growth is 35 bytes with 5 line feeds, so b.txt grows by 35 + 5*96 = 515 to 1859. With a
// 5376-byte gate, 2688 is taken and 1344 is left after a.txt; TryTake supplies the missing 515,
// leaving 3203 held. With a 2688-byte gate, TryTake gets nothing. Since 1859 exceeds the counted
// 1344, b.txt is changed while read rather than past budget.
TEST(ConflictFilesTest, AFileThatGrowsWhileTheListingReadsTakesWhatItWeighsThen) {
  test::ScratchDir dir;
  dir.MakeDir("repo");
  dir.Write("repo/a.txt", kConflicted);
  dir.Write("repo/b.txt", kConflicted);
  const std::string status = "UU a.txt\0UU b.txt\0"s;
  FakeRunner git = RepoWith(dir, "", status);
  const size_t size = sizeof kConflicted - 1;
  const size_t lines = std::count(kConflicted, kConflicted + size, '\n') + 1;
  const size_t weight = size + kConflictLineWeight * lines;
  const std::string growth = "<<<<<<< HEAD\nx\n=======\ny\n>>>>>>> b\n";
  const size_t more = growth.size() + 5 * kConflictLineWeight;
  struct Case {
    size_t gate_bytes;
    bool read;  // else "changed while read"
    size_t held;
  };
  const Case cases[] = {
      {4 * weight, true, 2 * weight + more},  // room left: b.txt's growth taken too
      {2 * weight, false, 2 * weight},        // none: said as it is, no wait
  };
  for (const Case& c : cases) {
    dir.Write("repo/b.txt", kConflicted);
    GrowingCodec codec(dir.Sub("repo/b.txt"), growth);
    ByteGate gate(c.gate_bytes);
    ByteGate::Hold hold;
    const Result<std::vector<ConflictFile>> files =
        ListConflicts(git, codec, dir.Sub("repo"), dir.path(), kConflictFileBytes,
                      kConflictListingBytes, &gate, &hold);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    const ConflictFile& b = (*files)[1];
    EXPECT_FALSE(b.past_listing_budget) << c.gate_bytes;
    EXPECT_EQ(b.changed_while_read, !c.read) << c.gate_bytes;
    EXPECT_EQ(b.blocks.size(), c.read ? 3u : 0u) << c.gate_bytes;
    EXPECT_EQ(hold.bytes(), c.held) << c.gate_bytes;
    EXPECT_EQ(gate.held(), c.held) << c.gate_bytes;
  }
}

// big.bin is 1 GiB plus one byte of hole, then markers. The scan reaches its budget before seeing
// all three, so it returns unchecked and the file is listed. Its size is past kConflictFileBytes,
// so the listing marks it unreadable. plain.txt scans clean and is dropped.
TEST(ConflictFilesTest, StepFileTooLargeToSearchIsListedUnreadable) {
  test::ScratchDir dir;
  dir.MakeDir("repo/.git");
  dir.Write("repo/.git/CHERRY_PICK_HEAD", "abc\n");
  // Markers past the search budget: the file may hold some.
  WriteSized(dir, "repo/big.bin", "", off_t{kMarkerScanBytes} + 1);
  dir.Append("repo/big.bin", kConflicted);
  dir.Write("repo/plain.txt", "no markers\n");
  FakeRunner git = RepoWith(dir, "", ""s);
  git.On("diff --name-only --no-renames -z CHERRY_PICK_HEAD~1 CHERRY_PICK_HEAD --",
         Ran("big.bin\0plain.txt\0"s));
  FakeCodec codec;
  const Result<std::vector<ConflictFile>> files =
      ListConflicts(git, codec, dir.Sub("repo"), dir.path());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "big.bin");
  EXPECT_TRUE((*files)[0].unreadable);
}

}  // namespace
}  // namespace quillon::git
