/*
 * Tests of the installed-distribution listing: the version and name normal forms, metadata header
 * parsing, then whole listings built in a scratch folder. The Env fixture makes an environment
 * folder, writes dist-info folders that each hold a METADATA file, and lists them with the scratch
 * "home" and Windows off, giving back the entries as Json and, on request, whether the listing was
 * cut. Each listing test writes pyvenv.cfg first, because its version and
 * include-system-site-packages lines change which folders are searched.
 */
#include "core/venv/installed_dists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/testing/scratch_dir.h"

namespace quillon::venv {
namespace {

TEST(InstalledDists, VersionsAreShownInTheirNormalForm) {
  // A zero epoch is dropped ("0!1.0") and any other is kept; surrounding spaces are stripped; text
  // that is no version, such as "1.0-" or "", comes back as given.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0", "1.0.0"},
      {"1.0.0-Beta.1", "1.0.0b1"},
      {"v01.02", "1.2"},
      {"1.0+Local.Ver", "1.0+local.ver"},
      {"1.0+ubuntu-007", "1.0+ubuntu.7"},
      {"0!1.0", "1.0"},
      {"2!1.0", "2!1.0"},
      {"1.0alpha", "1.0a0"},
      {"1.0-preview2", "1.0rc2"},
      {"1.0.c1", "1.0rc1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.rev", "1.0.post0"},
      {"1.0_r_3", "1.0.post3"},
      {"1.0-dev", "1.0.dev0"},
      {"1.0a1.post2.dev3", "1.0a1.post2.dev3"},
      {" 1.0 ", "1.0"},
      {"not a version", "not a version"},
      {"1.0-", "1.0-"},
      {"", ""},
  };
  // Streaming the input names the failing case in the message.
  for (const auto& [given, shown] : cases) EXPECT_EQ(ShownVersion(given), shown) << given;
}

TEST(InstalledDists, NamesNormalise) {
  EXPECT_EQ(CanonicalProjectName("Foo_Bar"), "foo-bar");
  // A run of three separators becomes a single "-".
  EXPECT_EQ(CanonicalProjectName("a.-_b"), "a-b");
  EXPECT_EQ(CanonicalProjectName("UPPER.case"), "upper-case");
}

TEST(InstalledDists, MetadataHeadersAreReadUpToTheBody) {
  // The document mixes a CRLF line end, an upper-case NAME before a second name (the first wins),
  // a folded continuation line, and a tab after the colon; the empty line ends the headers, so the
  // body's Name is never seen.
  const CoreMetadata m = ParseCoreMetadata(
      "Metadata-Version: 2.1\r\nNAME: first\nname: second\nSummary: a\n  folded\nVersion:\t2.0\n"
      "\nName: in the body\n");
  EXPECT_EQ(m.name, "first");
  EXPECT_EQ(m.version, "2.0");
  // The first line is no header, so the headers end before Name is reached.
  EXPECT_FALSE(ParseCoreMetadata("not a header\nName: x\n").name.has_value());
  EXPECT_FALSE(ParseCoreMetadata("Metadata-Version: 2.1\n\nName: x\n").name.has_value());
}

class Env : public testing::Test {
 protected:
  Env() { dir_.MakeDir("env"); }
  void Dist(const std::string& folder, const std::string& info, const std::string& name,
            const std::string& version) {
    dir_.MakeDir(folder + "/" + info);
    dir_.Write(folder + "/" + info + "/METADATA",
               "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n\n");
  }
  Json List(bool* cut = nullptr) {
    InstalledListing l = ListInstalledDistributions(dir_.Sub("env"), dir_.Sub("home"), false);
    if (cut != nullptr) *cut = l.list.truncated;
    return l.list.entries;
  }
  static Json E(const char* name, const char* version) {
    return Json{{"name", name}, {"version", version}};
  }
  test::ScratchDir dir_;
  // Matches the python3.12 folder that the version 3.12.1 lines of pyvenv.cfg select.
  const std::string site_ = "env/lib/python3.12/site-packages";
};

// The first of a name found wins: site-packages before the folders its .pth
// files name (in the files' sorted order); the answer is sorted by
// normalised name.
TEST_F(Env, SearchOrderAndFirstOfANameWins) {
  // The home folder does not exist, and the version line picks python3.12, so the python3.11
  // folder is never searched.
  dir_.Write("env/pyvenv.cfg", "home = /nowhere/bin\nversion = 3.12.1\n");
  dir_.MakeDir("env/lib/python3.11/site-packages/old-1.dist-info");  // not the one in use
  Dist(site_, "Zed-2.0.dist-info", "Zed", "2.0");
  Dist(site_, "b_pkg-1.dist-info", "B_Pkg", "1");
  // Neither argparse nor Wsgiref appears in the expected listing.
  Dist(site_, "argparse-1.4.0.dist-info", "argparse", "1.4.0");  // pip leaves it out
  Dist(site_, "Wsgiref-0.1.dist-info", "Wsgiref", "0.1");
  dir_.MakeDir("extra1");
  dir_.MakeDir("extra2");
  Dist("extra1", "zed-9.dist-info", "zed", "9");  // shadowed
  Dist("extra2", "a-1.dist-info", "A", "1.0-1");
  // The relative path climbs from site-packages to the scratch root. The import line must be
  // passed over; the check on "ran" near the end of the test shows it never ran.
  dir_.Write(site_ + "/b.pth", "# note\nimport os; os.system('touch ran')\n../../../../extra2\n");
  // The blank line and the folder that does not exist add nothing to the search path.
  dir_.Write(site_ + "/a.pth", dir_.Sub("extra1") + "\n\nmissing-folder\n");
  dir_.MakeDir("extra3");
  Dist("extra3", "hidden-1.dist-info", "hidden", "1");
  // ".hidden.pth" sorts before "a.pth", which is why extra3 comes ahead of extra1 in the search
  // path.
  dir_.Write(site_ + "/.hidden.pth", dir_.Sub("extra3") + "\n");  // 3.12 reads it, 3.13 not
  // A's version "1.0-1" is shown as "1.0.post1". zed 9 from extra1 loses to Zed 2.0 in
  // site-packages. Entries keep their own spelling but are ordered by normalised name: a, b-pkg,
  // hidden, zed.
  EXPECT_EQ(List(),
            (Json{E("A", "1.0.post1"), E("B_Pkg", "1"), E("hidden", "1"), E("Zed", "2.0")}));
  // The flag starts out true so that the call is seen to clear it.
  bool cut = true;
  EXPECT_EQ(EnvironmentSearchPath(dir_.Sub("env"), "", false, &cut),
            (std::vector<std::string>{dir_.Sub(site_), dir_.Sub("extra3"), dir_.Sub("extra1"),
                                      dir_.Sub("extra2")}));
  EXPECT_FALSE(cut);
  // With version 3.13 the .hidden.pth file is not read, so extra3 drops out of the path.
  std::filesystem::rename(dir_.Sub("env/lib/python3.12"), dir_.Sub("env/lib/python3.13"));
  dir_.Write("env/pyvenv.cfg", "version = 3.13.0\n");
  EXPECT_EQ(EnvironmentSearchPath(dir_.Sub("env"), "", false, &cut),
            (std::vector<std::string>{dir_.Sub("env/lib/python3.13/site-packages"),
                                      dir_.Sub("extra1"), dir_.Sub("extra2")}));
  EXPECT_FALSE(std::filesystem::exists("ran"));
}

TEST_F(Env, SystemSitePackagesComeAfterTheEnvironmentsWithTheUsersFirst) {
  dir_.MakeDir("base/bin");
  // Pointing home at base/bin makes base/lib/python3.12/site-packages reachable once system
  // packages are included.
  dir_.Write("env/pyvenv.cfg",
             "home = " + dir_.Sub("base/bin") + "\ninclude-system-site-packages = True\n");
  Dist(site_, "x-1.dist-info", "x", "1");
  Dist("base/lib/python3.12/site-packages", "x-2.dist-info", "x", "2");
  Dist("base/lib/python3.12/site-packages", "base_only-1.dist-info", "base-only", "1");
  Dist("home/.local/lib/python3.12/site-packages", "user-1.dist-info", "user", "1");
  Dist("home/.local/lib/python3.12/site-packages", "x-3.dist-info", "x", "3");
  EXPECT_EQ(List(), (Json{E("base-only", "1"), E("user", "1"), E("x", "3")}));
  dir_.Write("env/pyvenv.cfg", "home = " + dir_.Sub("base/bin") + "\n");
  // Without include-system-site-packages only the environment's own x remains.
  EXPECT_EQ(List(), (Json{E("x", "1")}));
}

TEST_F(Env, EditableInstallsNameTheirProject) {
  dir_.Write("env/pyvenv.cfg", "version = 3.12.1\n");
  Dist(site_, "mod-1.dist-info", "mod", "1");
  // The editable flag and file URL give the location, percent-decoded ("%20" becomes a space).
  dir_.Write(site_ + "/mod-1.dist-info/direct_url.json",
             "{\"url\": \"file:///src/my%20proj\", \"dir_info\": {\"editable\": true}}");
  Dist(site_, "plain-1.dist-info", "plain", "1");
  // Without "editable" the direct_url.json adds no location.
  dir_.Write(site_ + "/plain-1.dist-info/direct_url.json",
             "{\"url\": \"file:///src/plain\", \"dir_info\": {}}");
  // The legacy form: a link file, and the project folder on the path.
  dir_.MakeDir("legacy");
  dir_.MakeDir("legacy/Old_Style.egg-info");
  dir_.Write("legacy/Old_Style.egg-info/PKG-INFO", "Name: Old Style\nVersion: 0.1\n");
  // The egg-link's first line names the project folder; easy-install.pth puts that folder on the
  // path, where Old_Style.egg-info is found.
  dir_.Write(site_ + "/Old-Style.egg-link", dir_.Sub("legacy") + "\n.\n");
  dir_.Write(site_ + "/easy-install.pth", dir_.Sub("legacy") + "\n");
  Json mod = E("mod", "1");
  mod["editable_project_location"] = "/src/my proj";
  Json old = E("Old Style", "0.1");
  old["editable_project_location"] = dir_.Sub("legacy");
  EXPECT_EQ(List(), (Json{mod, old, E("plain", "1")}));
}

// What a repository's environment holds is read as data: a FIFO or a
// device as metadata is not opened for reading, bytes that are not UTF-8
// are shown replaced, and the listing stays within its budgets.
TEST_F(Env, HostileFilesAreReadAsDataWithinBudgets) {
  dir_.Write("env/pyvenv.cfg", "version = 3.12.1\n");
  dir_.MakeDir(site_ + "/fifo-1.dist-info");
  // Opening a FIFO for reading would block. Like the /dev/zero link below, it is no regular file,
  // so the distribution is named from its folder ("fifo", "1").
  ASSERT_EQ(mkfifo(dir_.Sub(site_ + "/fifo-1.dist-info/METADATA").c_str(), 0600), 0);
  dir_.MakeDir(site_ + "/dev-1.dist-info");
  std::filesystem::create_symlink("/dev/zero", dir_.Sub(site_ + "/dev-1.dist-info/METADATA"));
  // Byte 0xff is no UTF-8, so it is shown as U+FFFD (EF BF BD).
  Dist(site_, "bad-1.dist-info", "b\xff", "1");
  bool cut = true;
  const Json listed = List(&cut);
  EXPECT_EQ(listed, (Json{E("b\xEF\xBF\xBD", "1"), E("dev", "1"), E("fifo", "1")}));
  EXPECT_FALSE(cut);
  // 12000 more folders push past the entry cap, so the listing holds kPackageEntries entries and
  // reports the cut.
  for (int i = 0; i < 12000; ++i) dir_.MakeDir(site_ + "/p" + std::to_string(i) + "-1.dist-info");
  EXPECT_EQ(List(&cut).size(), kPackageEntries);
  EXPECT_TRUE(cut);
}

// Metadata files of nothing but headers are read up to the listing's
// reading budget, not each to its own.
TEST_F(Env, ReadingStopsAtTheListingsByteBudget) {
  dir_.Write("env/pyvenv.cfg", "version = 3.12.1\n");
  // Each file is just under kMetadataBytes of headers, so each is read almost up to its own
  // budget.
  const std::string headers = std::string(kMetadataBytes - 64, 'x') + ": y\n";
  // 64 MiB / 256 KiB + 4 = 260 files, a few more than the listing's byte budget can read.
  const size_t files = kInstalledReadBytes / kMetadataBytes + 4;
  for (size_t i = 0; i < files; ++i) {
    const std::string info = site_ + "/h" + std::to_string(i) + "-1.dist-info";
    dir_.MakeDir(info);
    dir_.Write(info + "/METADATA", "Name: h" + std::to_string(i) + "\nVersion: 1\n" + headers);
  }
  bool cut = false;
  const Json listed = List(&cut);
  EXPECT_TRUE(cut);
  // Those past the budget are not read: named by their folders alone.
  EXPECT_EQ(listed.size(), files);
}

}  // namespace
}  // namespace quillon::venv
