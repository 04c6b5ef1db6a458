// get bioconductor without a network: the choice of versions, the checks on
// names from the manifest, the file copy, and the run function driven
// through replacement steps given in the run's services.

#include "cmd/get_bioc/get_bioc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cmd/root.h"
#include "cmd/run/flags.h"
#include "cmd/run/settings.h"
#include "util/atomic_file.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

// Builds a manifest entry from the fields these tests vary. Left at their defaults, the flags make
// an entry that neither the devel nor the release alias can pick, with the single type "bioc".
metadata::BioconductorVersion version(std::string v, bool devel = false, bool release = false,
                                      std::vector<std::string> types = {"bioc"}) {
  metadata::BioconductorVersion b;
  b.Version = std::move(v);
  b.Devel = devel;
  b.Release = release;
  b.Types = std::move(types);
  return b;
}

// Keeps the order of the slice, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> versionsOf(const metadata::BioconductorVersionSlice& slice) {
  std::vector<std::string> out;
  for (const auto& v : slice) out.push_back(v.Version);
  return out;
}

// The number after the dot is compared as a number: 3.16, 3.15, 3.10, 3.9. Sorted as text, "3.9"
// would come out newest, because '9' is greater than '1'.
TEST(SelectBiocVersions, ChoosesByExactVersionAndAliasesNewestFirst) {
  // The entries are out of order on purpose, so a result that is newest first can't come from the
  // manifest's own order.
  const metadata::BioconductorVersionSlice manifest = {version("3.9"), version("3.15", false, true),
                                                       version("3.16", true), version("3.10")};
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> selected;  // newest first
  };
  const Case cases[] = {
      {{"release", "devel"}, {"3.16", "3.15"}},
      {{"3.15", "release"}, {"3.15"}},
      {{"3.15", "3.15"}, {"3.15"}},
      {{"all"}, {"3.16", "3.15", "3.10", "3.9"}},
      {{"3.9", "devel"}, {"3.16", "3.9"}},
      {{"3.10"}, {"3.10"}},
  };
  for (const auto& c : cases) {
    auto got = cmd::SelectBiocVersions(manifest, c.requested);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // A version asked for twice, by number or by alias, comes out once: "3.15" and "release" both
    // name the entry 3.15, so the list has one element.
    EXPECT_EQ(versionsOf(cmd::SortedBiocVersions(*got)), c.selected)
        << ::testing::PrintToString(c.requested);
  }
}

// One unknown name fails the whole request, even beside a valid one: {"3.15", "3.99"} gives an
// error about 3.99 and no partial selection. The match is on the full version, so "3.1" does not
// pick 3.15.
TEST(SelectBiocVersions, RefusesWhatSelectsNothing) {
  const metadata::BioconductorVersionSlice manifest = {version("3.15", false, true),
                                                       version("3.16")};
  struct Case {
    metadata::BioconductorVersionSlice manifest;
    std::vector<std::string> requested;
    std::string error;
  };
  const Case cases[] = {
      {manifest, {"3.15", "3.99"}, "Invalid version 3.99"},
      {manifest, {"devel"}, "Invalid version devel"},      // no entry is marked devel
      {manifest, {"Release"}, "Invalid version Release"},  // aliases are lower case only
      {manifest, {"3.1"}, "Invalid version 3.1"},
      {{}, {"all"}, "Invalid version all"},
  };
  for (const auto& c : cases) {
    auto got = cmd::SelectBiocVersions(c.manifest, c.requested);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.requested);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Version and type become parts of a path below the destination, so each is checked by itself and
// then once more joined as "version/type".
TEST(BiocNames, RefusesVersionsAndTypesThatLeaveTheirDirectory) {
  for (std::string_view good :
       {"bioc", "data/annotation", "data/experiment", "workflows", "books"}) {
    EXPECT_TRUE(cmd::CheckBiocType("3.16", good).has_value()) << good;
  }
  struct Case {
    std::string type;
    std::string error;
  };
  // Each entry breaks one rule, and the message must name that rule. A ".." element is refused
  // wherever it stands: "data/.." would climb no higher than the version's own directory, yet it
  // fails like "../../x".
  const Case bad[] = {
      {"", "refusing empty repository type of Bioconductor version 3.16 from the sync service"},
      {"/etc",
       "refusing repository type \"/etc\" of Bioconductor version 3.16 from the sync service: it "
       "is an "
       "absolute path"},
      {"../../x",
       "refusing repository type \"../../x\" of Bioconductor version 3.16 from the sync service: "
       "it "
       "holds a \"..\" element"},
      {"data/..",
       "refusing repository type \"data/..\" of Bioconductor version 3.16 from the sync service: "
       "it "
       "holds a \"..\" element"},
      {"a\\b",
       "refusing repository type \"a\\b\" of Bioconductor version 3.16 from the sync service: it "
       "holds "
       "the character '\\'"},
      {"bio\nc",
       "refusing repository type \"bio\nc\" of Bioconductor version 3.16 from the sync service: it "
       "holds a control character"},
  };
  for (const auto& c : bad) {
    auto st = cmd::CheckBiocType("3.16", c.type);
    ASSERT_FALSE(st.has_value()) << c.type;
    EXPECT_EQ(st.error().Message(), c.error);
  }

  EXPECT_TRUE(cmd::CheckBiocVersionName("3.16").has_value());
  for (std::string_view v : {"", "..", "3.16/../..", "/tmp", "a\\b", "3\x01"}) {
    auto st = cmd::CheckBiocVersionName(v);
    ASSERT_FALSE(st.has_value()) << v;
    // Only the subject of the message is checked here, since the six names fail for different
    // reasons and their wording differs.
    EXPECT_NE(st.error().Message().find("Bioconductor version"), std::string::npos)
        << st.error().Message();
  }
  // The joined path may hold several elements, such as the nested type data/annotation, but it
  // must stay relative and free of "..".
  EXPECT_TRUE(cmd::CheckBiocPath("3.16/data/annotation").has_value());
  EXPECT_FALSE(cmd::CheckBiocPath("3.16/../../x").has_value());
  EXPECT_FALSE(cmd::CheckBiocPath("/3.16/bioc").has_value());
}

// The result is true when a package gets only a HEAD request. That needs test mode, the second
// argument, and a name that starts with none of the listed prefixes. "a" is shorter than "ab", so
// it doesn't match and stays a HEAD request; with no prefixes listed, nothing is fetched.
TEST(HeadOnly, TestModeFetchesOnlyBioconductorPackagesWithAListedPrefix) {
  const std::vector<std::string> ab = {"ab"};
  EXPECT_FALSE(cmd::IsHeadRequest("xyz", false, ab));
  EXPECT_FALSE(cmd::IsHeadRequest("abc", true, ab));
  EXPECT_TRUE(cmd::IsHeadRequest("xyz", true, ab));
  EXPECT_TRUE(cmd::IsHeadRequest("a", true, ab));
  EXPECT_FALSE(cmd::IsHeadRequest("xyz", true, {""}));  // the default list fetches everything
  EXPECT_TRUE(cmd::IsHeadRequest("abc", true, {}));
  EXPECT_FALSE(cmd::IsHeadRequest("xyz", true, {"zz", "xy"}));
}

// Gives each test a temporary directory of its own, since gtest builds a new fixture object per
// test. The path helper depends on that directory, so it can be used only after SetUp has run.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = util::TempDir::Create("getbioc-files");
    ASSERT_TRUE(dir.has_value());
    dir_ = std::move(*dir);
  }
  std::string path(std::string_view rel) const { return dir_.Path() + "/" + std::string(rel); }
  // The stream is a temporary that closes at the end of the statement, so the content is flushed
  // before the next line looks at the file.
  static void write(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string, so a test that must tell a missing file
  // from an empty one has to check existence separately.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  util::TempDir dir_;
};

TEST_F(FilesTest, CopyFileReplacesTheDestinationWithTheSource) {
  // The content is 204800 bytes with one odd byte at offset 12345, so a copy that loses, repeats
  // or shifts a block compares unequal.
  std::string big(200 * 1024, 'x');
  big[12345] = 'y';
  write(path("src"), big);
  write(path("dest"), std::string(300 * 1024, 'z'));  // longer: replaced whole
  ASSERT_TRUE(util::CopyFile(path("src"), path("dest"), 0666).has_value());
  EXPECT_EQ(read(path("dest")), big);

  ASSERT_TRUE(util::CopyFile(path("src"), path("fresh"), 0666).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("fresh").c_str(), &st), 0);
  // The process umask can be read only by setting it, so it is set to 0 and put back at once. With
  // a mask of 022, the requested 0666 must arrive as 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A refused source must leave no destination behind, and a missing source must still be
// recognisable as "does not exist" from the returned error.
TEST_F(FilesTest, CopyFileRefusesWhatIsNotARegularFileAndKeepsItsSource) {
  ASSERT_TRUE(util::MakeDirs(path("dir")).has_value());
  auto st = util::CopyFile(path("dir"), path("dest"), 0666);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), path("dir") + " is not a regular file");
  EXPECT_FALSE(fs::exists(path("dest")));

  auto missing = util::CopyFile(path("nothing"), path("dest"), 0666);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  // Copying a file onto itself (a cache directory inside the destination
  // tree) must not empty it.
  write(path("same"), "content");
  // "./same" names the same file under a different spelling, so comparing the two path strings
  // would not notice that source and destination are one.
  ASSERT_TRUE(util::CopyFile(path("same"), path("./same"), 0666).has_value());
  EXPECT_EQ(read(path("same")), "content");
}

// The third argument is the dry run switch: with it the call succeeds without creating even the
// root directory. Otherwise the missing parents are made along with the three subdirectories.
TEST_F(FilesTest, EnsureBiocDirectoriesMakesNestedTypesUnlessDryRun) {
  ASSERT_TRUE(cmd::EnsureBiocDirectories(path("dry"), "3.16/data/annotation", true).has_value());
  EXPECT_FALSE(fs::exists(path("dry")));
  ASSERT_TRUE(cmd::EnsureBiocDirectories(path("real"), "3.16/data/annotation", false).has_value());
  for (std::string_view sub : {"packages", "checkpoints", "readme"}) {
    EXPECT_TRUE(fs::is_directory(path("real/3.16/data/annotation/") + std::string(sub))) << sub;
  }
}

// Steps given to the run in its services are used instead of the default
// ones; they record what the run asks of them.
class RecordingDownloader : public cmd::BiocDownloader {
 public:
  util::Status DownloadVersion(const metadata::BioconductorVersion& v,
                               const std::string& schemaVersion, const std::string& majorVersion,
                               const std::string& schemaURL,
                               const metadata::Time& snapshotDate) override {
    // The call is recorded before the failure check, so a version that fails still counts. The
    // date is written as "-" when no snapshot date was given.
    calls.push_back(fmt::format("{} {} {} {} {}", v.Version, schemaVersion, majorVersion, schemaURL,
                                snapshotDate.IsZero() ? "-" : snapshotDate.Date()));
    cacheDirs.push_back(cacheDir);
    // This has to be looked up during the call, because a temporary cache directory is gone by the
    // time the run returns to the test.
    cacheDirExisted = fs::is_directory(cacheDir);
    if (v.Version == failOn) return util::Fail("download failed");
    return {};
  }
  util::Result<metadata::BioconductorVersionSlice> GetManifest(const std::string&) override {
    return manifest;
  }
  util::Result<std::string> GetConfigFile(const std::string&) override {
    return std::string("config");
  }
  util::Result<std::string> GetMajorVersion(const std::string&) override { return major; }
  // Only the request is recorded; the choice is left to the real selection, so runs with these
  // steps follow the same rules for aliases, duplicates and unknown versions.
  util::Result<std::map<std::string, metadata::BioconductorVersion>> SelectVersions(
      const metadata::BioconductorVersionSlice& m,
      const std::vector<std::string>& versions) override {
    requested = versions;
    return cmd::SelectBiocVersions(m, versions);
  }

  metadata::BioconductorVersionSlice manifest;
  std::string major = "1";
  std::string failOn;
  std::vector<std::string> requested;
  std::vector<std::string> calls;
  std::vector<std::string> cacheDirs;
  // Holds the answer of the latest download only, while cacheDirs gains one entry per download.
  bool cacheDirExisted = false;
  std::string cacheDir;  // the run's, as the steps were given it
};

// Drives the whole command in process through cmd::Execute, with the recording steps in place of
// the default ones. A test changes rec_ before a run to set the manifest, major version or
// failure, and reads it afterwards to see what was asked.
class RunWithReplacement : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    rec_ = std::make_shared<RecordingDownloader>();
    // The newest version stands in the middle, so downloads that run newest first show that the
    // run sorted them.
    rec_->manifest = {version("3.15", false, true), version("3.16", true), version("3.14")};
    // The run and the test share one recorder through the shared pointer, so the records outlive
    // the run. They also add up when a test runs the command more than once.
    services_.makeBiocSteps = [this](const cmd::BiocStepParts& parts) {
      rec_->cacheDir = parts.cacheDir;
      return rec_;
    };
    // The temporary cache directory goes below our own directory.
    const char* tmp = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer from getenv. The
    // optional keeps "was not set" apart from "was set", so that TearDown can restore either
    // state.
    if (tmp != nullptr) oldTmp_ = tmp;
    ::setenv("TMPDIR", path("tmp").c_str(), 1);
    ASSERT_TRUE(util::MakeDirs(path("tmp")).has_value());
  }
  // The environment belongs to the whole process, so without this later tests would inherit a
  // TMPDIR inside this test's own directory.
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Returns the exit status of one command run. The extra flags follow a valid destination,
  // version and base URL, so a failure comes from the extras or the recorder's settings. Error
  // output is cleared first, so err_ holds the messages of the latest run only.
  int run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"get",        "bioconductor",       "--destination",
                                     path("dest"), "--vntl-version",     "2022.07.0",
                                     "--base-url", "http://127.0.0.1:9/"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out;
    err_.str("");
    return cmd::Execute(args, out, err_, services_);
  }
  cmd::Services services_;
  std::shared_ptr<RecordingDownloader> rec_;
  std::optional<std::string> oldTmp_;
  std::ostringstream err_;
};

TEST_F(RunWithReplacement, DownloadsSelectedVersionsNewestFirstAndRemovesTheTemporaryCache) {
  ASSERT_EQ(run({"--dryrun", "--versions=release,devel,3.15", "--starting-snapshot=2022-01-03"}), 0)
      << err_.str();
  // The steps receive the request as typed, with aliases unresolved and duplicates kept; three
  // names then lead to two downloads, because release is 3.15.
  EXPECT_EQ(rec_->requested, (std::vector<std::string>{"release", "devel", "3.15"}));
  // The schema URL joins the base URL, "bioc", the schema version and the major version. The base
  // URL is passed with a trailing slash, which must not turn into a double one.
  EXPECT_EQ(rec_->calls, (std::vector<std::string>{
                             "3.16 v4 1 http://127.0.0.1:9/bioc/v4/1 2022-01-03",
                             "3.15 v4 1 http://127.0.0.1:9/bioc/v4/1 2022-01-03",
                         }));
  EXPECT_TRUE(rec_->cacheDirExisted);
  ASSERT_FALSE(rec_->cacheDirs.empty());
  EXPECT_TRUE(fs::path(rec_->cacheDirs[0]).filename().string().starts_with("keldane-pm"));
  // Together with cacheDirExisted this shows the directory was there during the download and was
  // removed afterwards.
  EXPECT_TRUE(fs::is_empty(path("tmp")));
  EXPECT_FALSE(fs::exists(path("dest")));  // a dry run creates nothing in the destination
}

// The failing version is second in download order, so the test shows both that an earlier success
// doesn't hide the failure and that no later version is tried.
TEST_F(RunWithReplacement, StopsAtTheFirstFailedVersionAndStillRemovesTheTemporaryCache) {
  rec_->failOn = "3.15";
  ASSERT_EQ(run({"--dryrun"}), 1);
  EXPECT_NE(err_.str().find("Error: download failed"), std::string::npos) << err_.str();
  EXPECT_EQ(rec_->calls.size(), 2u);  // 3.16, then 3.15 failed; 3.14 untouched
  EXPECT_TRUE(fs::is_empty(path("tmp")));
}

// A cache directory named by the user is handed on unchanged and outlives the run, unlike a
// temporary one. If it doesn't exist, the run fails instead of creating it.
TEST_F(RunWithReplacement, KeepsAGivenCacheDirectoryAndRefusesAMissingOne) {
  ASSERT_TRUE(util::MakeDirs(path("cache")).has_value());
  ASSERT_EQ(run({"--dryrun", "--versions", "3.14", "--cache-dir", path("cache")}), 0) << err_.str();
  EXPECT_EQ(rec_->cacheDirs, std::vector<std::string>{path("cache")});
  EXPECT_TRUE(fs::is_directory(path("cache")));

  ASSERT_EQ(run({"--dryrun", "--cache-dir", path("nowhere")}), 1);
  EXPECT_NE(err_.str().find("Error: Could not locate cache directory " + path("nowhere")),
            std::string::npos);
}

// One bad name stops the whole run, even though the manifest also holds the acceptable version
// 3.15. Types, version names and the major version are each tried in turn.
TEST_F(RunWithReplacement, RefusesHostileManifestNamesBeforeAnyDownload) {
  rec_->manifest = {version("3.16", true, false, {"bioc", "../../../escape"}), version("3.15")};
  ASSERT_EQ(run({"--dryrun"}), 1);
  EXPECT_NE(
      err_.str().find("refusing repository type \"../../../escape\" of Bioconductor version 3.16"),
      std::string::npos)
      << err_.str();
  EXPECT_TRUE(rec_->calls.empty());

  rec_->manifest = {version("../3.16")};
  ASSERT_EQ(run({"--dryrun"}), 1);
  EXPECT_NE(err_.str().find("refusing Bioconductor version \"../3.16\""), std::string::npos)
      << err_.str();

  // The manifest is made valid again, so the major version is the only thing left to refuse.
  rec_->manifest = {version("3.16")};
  rec_->major = "../../1";
  ASSERT_EQ(run({"--dryrun"}), 1);
  EXPECT_NE(err_.str().find("refusing major version \"../../1\""), std::string::npos) << err_.str();
  // The recorder is shared by the three runs, so an empty list here covers all of them.
  EXPECT_TRUE(rec_->calls.empty());
}

// These runs are not dry runs, so the absent destination at the end shows that the checks come
// before any directory is made.
TEST_F(RunWithReplacement, ChecksFlagsInOrderBeforeCreatingAnything) {
  struct Case {
    std::vector<std::string> args;
    // Compared as a part of the error output, so the date case can stop at "error: " and leave out
    // the parser's own wording.
    std::string error;
  };
  const Case cases[] = {
      {{"--concurrency=0"}, "The concurrency must be 1-10"},
      {{"--concurrency=11"}, "The concurrency must be 1-10"},
      {{"--retries=16"}, "The number of retries must be 1-15"},
      {{"--retries=0", "--concurrency=0"}, "The concurrency must be 1-10"},
      {{"--starting-snapshot=2022-13-01"},
       "Invalid starting snapshot date, must be of the form YYYY-MM-DD error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 1);
    EXPECT_NE(err_.str().find("Error: " + c.error), std::string::npos) << err_.str();
  }
  // The two required flags are tested without run(), which would supply them both. Each call
  // leaves out one flag, and both write to the same stream, where the differing messages keep them
  // apart.
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Execute({"get", "bioconductor", "--vntl-version", "2022.07.0"}, out, err), 1);
  EXPECT_NE(err.str().find("Please specify the download destination using the --destination flag"),
            std::string::npos);
  EXPECT_EQ(cmd::Execute({"get", "bioconductor", "--destination", path("dest")}, out, err), 1);
  EXPECT_NE(err.str().find("Please specify the Vantrel version using the --vntl-version flag"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path("dest")));
  EXPECT_TRUE(rec_->calls.empty());
}

}  // namespace
