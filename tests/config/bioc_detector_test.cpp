/*
 * Runs the manifest detector against a small directory tree built on disk and checks the versions,
 * kinds, flags, errors and log text it produces. The fixture lays out v4/version.txt and the
 * directory v4/2 for each test, tests add versions through index(), and detect() hands the tree to
 * the detector as a file URI. Log output goes to a string stream for the length of a test, so
 * messages can be asserted as well as results. FixedConfig stands in for the configuration source
 * where a test needs set devel and release versions or a set error.
 */
#include "config/bioc_detector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/file_exists.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace {

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process and test (tests run in parallel); the blank
    // exercises the file URI's percent-encoding.
    root_ = fs::path(::testing::TempDir()) /
            ("detector " + std::to_string(::getpid()) + " " +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name repeats if a test is run again in the same process, so leftovers have to go before
    // the tree is built.
    fs::remove_all(root_);
    fs::create_directories(root_ / "v4" / "2");
    // The blank and the newline around the 2 mean the detector has to trim the content before it
    // can find v4/2.
    std::ofstream(root_ / "v4" / "version.txt") << " 2\n";
    util::SetLogOutput(log_);
  }
  void TearDown() override {
    // The logger must stop pointing at log_ before the fixture, which owns that stream, is
    // destroyed.
    util::SetLogOutput(std::cout);
    fs::remove_all(root_);
  }
  void index(const std::string& version, const std::string& kind) {
    fs::create_directories(root_ / "v4" / "2" / version / kind);
    std::ofstream(root_ / "v4" / "2" / version / kind / "checkpoints.json") << "{}";
  }
  // With force 0 the major version comes from version.txt; another value names the directory under
  // v4 directly.
  util::Result<metadata::BioconductorVersionSlice> detect(
      int force = 0, config::DefaultBiocManifestDetector d = {}) {
    return d.Detect(config::FileURI(root_.string()), "v4", force);
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    // The newline that ends the last message adds no empty entry, so the size equals the number of
    // lines logged.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path root_;
  std::ostringstream log_;
};

TEST_F(DetectorTest, ListsVersionsNewestFirstWithKindsInRepoOrder) {
  index("3.9", "bioc");
  index("3.10", "bioc");
  index("3.15", "workflows");
  index("3.15", "bioc");
  index("3.15", "data/annotation");
  auto got = detect();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  // Order is numeric by component: compared as strings, 3.9 would come before 3.15 and 3.10.
  EXPECT_EQ((*got)[0].Version, "3.15");
  EXPECT_EQ((*got)[0].Types, (std::vector<std::string>{"bioc", "data/annotation", "workflows"}));
  EXPECT_EQ((*got)[1].Version, "3.10");
  EXPECT_EQ((*got)[2].Version, "3.9");
  for (const auto& v : *got) EXPECT_FALSE(v.Devel || v.Release);
}

TEST_F(DetectorTest, IgnoresNonVersionEntriesAndLogsVersionsWithoutIndex) {
  fs::create_directories(root_ / "v4" / "2" / "devel");
  fs::create_directories(root_ / "v4" / "2" / "3.14.1");
  std::ofstream(root_ / "v4" / "2" / "3.14") << "a file";
  fs::create_directories(root_ / "v4" / "2" / "3.16");
  auto got = detect();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  auto lines = logLines();
  // Only 3.16 is a directory with a two-part version, and it is reported once for each kind looked
  // up, with books last.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("Found Bioconductor directory '"), std::string::npos);
  EXPECT_NE(lines[0].find("3.16' but could not find snapshot index at '"), std::string::npos);
  EXPECT_NE(lines[4].find("books/checkpoints.json'."), std::string::npos);
}

TEST_F(DetectorTest, FailsOnWrongUriOrPath) {
  config::DefaultBiocManifestDetector d;
  auto http = d.Detect("http://example.invalid/bioc", "v4", 0);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().Is(config::ErrNotFileUri));

  auto missing = d.Detect(config::FileURI((root_ / "nothing").string()), "v4", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(config::ErrManifestPathNotExist));
  EXPECT_EQ(missing.error().Message(), "manifest path does not exist");

  std::ofstream(root_ / "file") << "x";
  auto file = d.Detect(config::FileURI((root_ / "file").string()), "v4", 0);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(config::ErrManifestPathNotDirectory));

  // From here on, force 0 has nothing to read the major version from, while detect(2) still
  // succeeds because v4/2 exists.
  fs::remove(root_ / "v4" / "version.txt");
  auto noVersionFile = detect();
  ASSERT_FALSE(noVersionFile);
  EXPECT_TRUE(noVersionFile.error().IsNotExist());

  // A forced major version needs no version.txt, but its directory.
  EXPECT_TRUE(detect(2));
  auto noMajorDir = detect(3);
  ASSERT_FALSE(noMajorDir);
  EXPECT_TRUE(noMajorDir.error().Is(config::ErrManifestPathNotExist));
}

// Returns the same answer on every Get(), holding either a configuration or an error in the cases
// below.
class FixedConfig : public config::biocConfigHelper {
 public:
  explicit FixedConfig(Answer a) : a_(std::move(a)) {}
  Answer Get() override { return a_; }

 private:
  Answer a_;
};

TEST_F(DetectorTest, ConfigurationMarksDevelAndReleaseAndParseErrorsAreOnlyLogged) {
  index("3.15", "bioc");
  index("3.16", "bioc");
  // The first value is the release and the second the devel version. Results are newest first, so
  // 3.16 at index 0 is devel and 3.15 at index 1 is release.
  config::DefaultBiocManifestDetector marked{std::make_shared<FixedConfig>(
      config::biocConfigHelper::Answer{metadata::BiocConfig{"3.15", "3.16"}, std::nullopt})};
  auto got = detect(0, marked);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].Devel);
  EXPECT_TRUE((*got)[1].Release);

  // An error wrapping ErrParseConfig does not stop detection: both versions are still returned and
  // the message goes to the log.
  config::DefaultBiocManifestDetector unparsable{
      std::make_shared<FixedConfig>(config::biocConfigHelper::Answer{
          std::nullopt,
          util::Wrapf(metadata::ErrParseConfig, "yaml: {}", metadata::ErrParseConfig)})};
  auto logged = detect(0, unparsable);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->size(), 2u);
  EXPECT_NE(log_.str().find(
                "Unable to determine R version mapping for Bioconductor: yaml: could not parse"),
            std::string::npos);

  // An error of another sort ends detection and reaches the caller with its message unchanged.
  config::DefaultBiocManifestDetector failing{std::make_shared<FixedConfig>(
      config::biocConfigHelper::Answer{std::nullopt, util::Error("config unreachable")})};
  auto failed = detect(0, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "config unreachable");
}

TEST_F(DetectorTest, LookupFailuresAreLoggedPerKind) {
  index("3.15", "bioc");
  // The search covers the whole path, including the test name within root_, so a test name
  // containing "workflows" or "books" would make every lookup fail.
  auto previous = util::ReplaceFileLookup([](const std::string& path) -> std::error_code {
    if (path.find("workflows") != std::string::npos)
      return std::error_code(EACCES, std::generic_category());
    if (path.find("books") != std::string::npos)
      return std::error_code(EIO, std::generic_category());
    return fs::exists(path) ? std::error_code() : std::error_code(ENOENT, std::generic_category());
  });
  auto got = detect();
  // The replacement outlives the fixture, so it is undone before the assertions; a failing ASSERT
  // returns early and would leave it in place for later tests.
  util::ReplaceFileLookup(previous);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // A failed lookup drops only its own kind; the version stays listed with the kind that was
  // found.
  EXPECT_EQ((*got)[0].Types, std::vector<std::string>{"bioc"});
  EXPECT_NE(log_.str().find("Permission error accessing Bioconductor data at '"),
            std::string::npos);
  EXPECT_NE(log_.str().find("Unexpected error checking Bioconductor version at path '"),
            std::string::npos);
}

}  // namespace
