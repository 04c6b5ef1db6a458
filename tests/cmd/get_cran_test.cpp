// get cran without network or disk: the snapshot range, the download lists,
// the distributions and binary lists, and the flag checks that end a run
// before anything is fetched.

#include "cmd/get_cran/get_cran.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmd/run/flags.h"
#include "distros/distros.h"
#include "util/fs.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only Id and To are filled. To is midnight of a January 2022 day in a zone offsetSeconds east of
// UTC, so day 2 with 7200 is 2022-01-01T22:00:00Z.
metadata::CheckpointIndexEntry entry(const std::string& id, int day,
                                     std::int32_t offsetSeconds = 0) {
  metadata::CheckpointIndexEntry e;
  e.Id = id;
  e.To = metadata::Time::FromCivil(2022, 1, day, 0, 0, 0, 0, offsetSeconds);
  return e;
}

// Returns an optional so that a call can stand next to std::nullopt in the range tables. The text
// is kept beside the parsed time because error messages quote it. Pass only text that ParseDate
// accepts.
std::optional<cmd::SnapshotDate> date(const std::string& text) {
  auto t = metadata::ParseDate(text);
  EXPECT_TRUE(t.has_value()) << text;
  return cmd::SnapshotDate{*t, text};
}

// Reduces entries to their ids in the order given, so one comparison checks both which entries
// were kept and how they are ordered.
std::vector<std::string> ids(const std::vector<metadata::CheckpointIndexEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Id);
  return out;
}

// The name goes into both the action and its package, and an empty readme stands for a package
// without one. The type matters only to tests that show it has no effect on what is downloaded.
metadata::Action action(const std::string& name, const std::string& checksum,
                        const std::string& readme = "", const std::string& type = "install") {
  metadata::Action a;
  a.Type = type;
  a.Name = name;
  a.Package.Name = name;
  a.Package.Checksum = checksum;
  a.Package.Readme = readme;
  return a;
}

metadata::Checkpoint checkpoint(const std::string& id, std::vector<metadata::Action> actions) {
  metadata::Checkpoint c;
  c.Id = id;
  c.Actions = std::move(actions);
  return c;
}

// The URLs of `slice` that are HEAD requests or not; each file may change in
// place (`inPlace`: asked for on every run) or not.
std::vector<std::string> urls(const getter::DownloadSlice& slice, bool head, bool inPlace = false) {
  std::vector<std::string> out;
  for (const auto& d : slice) {
    // Checked before the filter, so an entry of the other request kind with a wrong cache setting
    // fails the test too.
    EXPECT_EQ(d.SkipCache, inPlace) << d.URL;
    if (d.Head == head) out.push_back(d.URL);
  }
  return out;
}

// Names that must not end up in a URL or a local path: empty, dot names, separators, URL
// delimiters, an encoded slash and control characters. The one with a NUL is built with an
// explicit length, since construction from a plain literal would stop at the NUL and leave the
// harmless name "a".
const std::vector<std::string> kBadNames = {
    "", ".", "..", "a/b", "a\\b", "a?b", "a#b", "a%2Fb", "a\nb", std::string("a\0b", 3), "a\x7f"};

// A HEAD request needs test mode and a name that starts with none of the prefixes. With gg and dp,
// ggplot2 and dplyr are downloaded in full and zoo is only probed.
TEST(GetCranHead, OnlyTestModeProbesAndPrefixesChooseFullDownloads) {
  struct Case {
    std::string name;
    bool testMode;
    std::vector<std::string> prefixes;
    bool head;
  };
  // The last two rows differ in a way that is easy to miss: a list holding one empty prefix
  // matches every name, so nothing is probed, while a list without prefixes matches no name, so
  // everything is.
  for (const Case& c : std::vector<Case>{
           {"zoo", false, {"gg"}, false},
           {"ggplot2", true, {"gg", "dp"}, false},
           {"dplyr", true, {"gg", "dp"}, false},
           {"zoo", true, {"gg", "dp"}, true},
           {"Ggplot2", true, {"gg"}, true},  // byte-wise, case-sensitive
           {"zoo", true, {""}, false},       // the default: one empty prefix
           {"zoo", true, {}, true},
       }) {
    EXPECT_EQ(cmd::IsHeadRequest(c.name, c.testMode, c.prefixes), c.head) << c.name;
  }
}

// A start date keeps the entry it matches and all later ones; an end date drops the entry it
// matches and all later ones. From 2022-01-02 to 2022-01-04 that leaves b and c.
TEST(GetCranRange, StartIsInclusiveAndEndExclusive) {
  const std::vector<metadata::CheckpointIndexEntry> index = {entry("a", 1), entry("b", 2),
                                                             entry("c", 3), entry("d", 4)};
  struct Case {
    std::optional<cmd::SnapshotDate> start, end;
    std::vector<std::string> want;
  };
  // The last row uses one date for both bounds: the start keeps b and the end then cuts at b, so
  // the result is an empty range and not an error.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, {"a", "b", "c", "d"}},
           {date("2022-01-02"), date("2022-01-04"), {"b", "c"}},
           {date("2022-01-04"), std::nullopt, {"d"}},
           {std::nullopt, date("2022-01-02"), {"a"}},
           {date("2022-01-02"), date("2022-01-02"), {}},
       }) {
    auto got = cmd::NarrowSnapshotRange(index, c.start, c.end);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(ids(*got), c.want);
  }
  // Without bounds there is no date to look up, so even an empty index succeeds.
  auto empty = cmd::NarrowSnapshotRange({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(GetCranRange, DatesMatchInstantsWhateverTheZone) {
  // Midnight UTC of 2022-01-02 written as 2022-01-02T02:00:00+02:00.
  const std::vector<metadata::CheckpointIndexEntry> index = {entry("a", 1), entry("b", 2, 7200),
                                                             entry("c", 3)};
  // Takes the Unix seconds of midnight UTC and attaches a +02:00 offset, which changes how the
  // time is written but not the instant.
  auto t = metadata::Time::FromUnix(metadata::Time::FromCivil(2022, 1, 2).Unix(), 0, 7200);
  // The middle entry starts out blank because entry() takes a civil time in the given zone,
  // whereas this case needs an instant computed first.
  std::vector<metadata::CheckpointIndexEntry> shifted = {entry("a", 1), {}, entry("c", 3)};
  shifted[1].Id = "b";
  shifted[1].To = t;
  auto got = cmd::NarrowSnapshotRange(shifted, date("2022-01-02"), std::nullopt);
  ASSERT_TRUE(got.has_value());
  // A match on b shows that the lookup compares instants, not the written hour or offset.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"b", "c"}));
  // 2022-01-02T00:00:00+02:00 is not midnight UTC.
  EXPECT_FALSE(cmd::NarrowSnapshotRange(index, date("2022-01-02"), std::nullopt).has_value());
}

// A bound must match an entry exactly. There is no rounding to the nearest snapshot, so a date
// outside the index is an error and not an open or empty range.
TEST(GetCranRange, UnknownDatesFailWithTheTextAsTyped) {
  const std::vector<metadata::CheckpointIndexEntry> index = {entry("a", 1), entry("b", 2),
                                                             entry("c", 3)};
  auto start = cmd::NarrowSnapshotRange(index, date("2022-02-01"), std::nullopt);
  ASSERT_FALSE(start.has_value());
  // The message repeats the text stored in the SnapshotDate, not a formatted time.
  EXPECT_EQ(start.error().Message(), "invalid starting snapshot date: 2022-02-01");
  // The end is looked for among the entries left after the start.
  auto end = cmd::NarrowSnapshotRange(index, date("2022-01-02"), date("2022-01-01"));
  ASSERT_FALSE(end.has_value());
  // 2022-01-01 is in the index as a, but the start at 2022-01-02 has already removed it, so an end
  // before the start is reported as an unknown end date.
  EXPECT_EQ(end.error().Message(), "invalid ending snapshot date: 2022-01-01");
}

// The URL list and the file list run in parallel: position 1 of both belongs to x1. The base URL
// and the local directory are used as given, with only the file name added.
TEST(GetCranCheckpoints, OneFileAndURLPerEntryInOrder) {
  auto got = cmd::CheckpointDownloadsOf({entry("2022-01-02", 2), entry("x1", 3)}, "http://h/v3/2",
                                        "/d/v3/2/checkpoints");
  ASSERT_TRUE(got.has_value());
  // The last argument expects SkipCache on each entry: checkpoint files may change under the same
  // name, so a copy from an earlier run is not enough.
  EXPECT_THAT(urls(got->cpURLs, false, true),
              ElementsAre("http://h/v3/2/checkpoints/2022-01-02.json",
                          "http://h/v3/2/checkpoints/x1.json"));
  ASSERT_EQ(got->cpFiles.size(), 2u);
  // Each pair holds the bare file name first and the full local path second.
  EXPECT_EQ(got->cpFiles[1].first, "x1.json");
  EXPECT_EQ(got->cpFiles[1].second, "/d/v3/2/checkpoints/x1.json");
}

TEST(GetCranCheckpoints, IdsThatAreNoPlainFileNamesAreRefused) {
  for (const auto& bad : kBadNames) {
    // The bad id comes after a good one, so the test also shows that a single bad entry fails the
    // whole call and no partial list is returned.
    auto got = cmd::CheckpointDownloadsOf({entry("ok", 1), entry(bad, 2)}, "http://h/v3/2", "/d");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("checkpoint id")) << bad;
  }
}

// Packages are keyed by checksum, not by name or action. Zoo is added first but listed last,
// because the order is aa02, bb03, ff01.
TEST(GetCranSets, EachURLOnceSortedWithReadmesOnlyWhereNamed) {
  cmd::DownloadSets sets("http://h/v3/2", false, {""});
  ASSERT_TRUE(
      sets.Add(checkpoint("c1", {action("zoo", "ff01", "md"), action("abc", "aa02")})).has_value());
  // The same checksum again, under a deleting action: still one URL each.
  ASSERT_TRUE(sets.Add(checkpoint("c2", {action("zoo", "ff01", "md", "delete"),
                                         action("dplyr", "bb03", "Rmd")}))
                  .has_value());
  // Four actions give three packages, since ff01 occurs twice. The README count is two: ff01.md
  // once and bb03.Rmd, while abc names none.
  EXPECT_EQ(sets.PackageCount(), 3u);
  EXPECT_EQ(sets.ReadmeCount(), 2u);
  EXPECT_THAT(urls(sets.Packages(), false), ElementsAre("http://h/v3/2/packages/aa02.tar.gz",
                                                        "http://h/v3/2/packages/bb03.tar.gz",
                                                        "http://h/v3/2/packages/ff01.tar.gz"));
  EXPECT_THAT(urls(sets.Readmes(), false),
              ElementsAre("http://h/v3/2/readme/bb03.Rmd", "http://h/v3/2/readme/ff01.md"));
  // The README count comes first in the arguments and in the sentence; both are plain integers, so
  // swapping them would still compile.
  EXPECT_EQ(cmd::CountLine(sets.ReadmeCount(), sets.PackageCount()),
            "This command will download 2 readme files and 3 package files as well as an archive "
            "of supported "
            "systems, R versions, and system requirements rules\n");
}

// A README follows its package: the prefix is compared with the package name, so ggplot2 gets both
// files in full and zoo gets a HEAD request for both.
TEST(GetCranSets, TestModeProbesPackagesAndReadmesOutsideThePrefixes) {
  cmd::DownloadSets sets("http://h/v3/2", true, {"gg", "dp"});
  ASSERT_TRUE(sets.Add(checkpoint("c1", {action("ggplot2", "01", "md"), action("zoo", "02", "md")}))
                  .has_value());
  EXPECT_THAT(urls(sets.Packages(), false), ElementsAre("http://h/v3/2/packages/01.tar.gz"));
  EXPECT_THAT(urls(sets.Packages(), true), ElementsAre("http://h/v3/2/packages/02.tar.gz"));
  EXPECT_THAT(urls(sets.Readmes(), false), ElementsAre("http://h/v3/2/readme/01.md"));
  EXPECT_THAT(urls(sets.Readmes(), true), ElementsAre("http://h/v3/2/readme/02.md"));
}

TEST(GetCranSets, ChecksumsAndReadmeExtensionsThatAreNoPlainFileNamesAreRefused) {
  for (const auto& bad : kBadNames) {
    // A new set for each name, so the count of zero below cannot be affected by an earlier round.
    cmd::DownloadSets sets("http://h/v3/2", false, {""});
    // The good action precedes the bad one on purpose. Add must check the whole checkpoint before
    // it keeps anything, or checksum 01 would remain in the set after the failure.
    auto st = sets.Add(checkpoint("c9", {action("ok", "01", "md"), action("evil", bad)}));
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_THAT(st.error().Message(), StartsWith("checkpoint c9: ")) << bad;
    EXPECT_THAT(st.error().Message(), HasSubstr("package checksum")) << bad;
    EXPECT_EQ(sets.PackageCount(), 0u) << "nothing of a refused checkpoint is taken";
    if (bad.empty()) continue;  // an empty extension means "no README"
    // The checksum is valid here, so the README extension alone causes the refusal.
    auto readme = sets.Add(checkpoint("c9", {action("evil", "01", bad)}));
    ASSERT_FALSE(readme.has_value()) << bad;
    EXPECT_THAT(readme.error().Message(), HasSubstr("README extension")) << bad;
  }
}

// A checkpoint file read one action at a time adds what the whole
// checkpoint would, and a refused name still names the checkpoint, whose id
// may come after its actions.
TEST(GetCranSets, CheckpointFilesAddLikeCheckpoints) {
  auto tmp = util::TempDir::Create("sets");
  ASSERT_TRUE(tmp);
  const std::string path = tmp->Path() + "/c.json";
  // Each call replaces the file's content. The stream is a temporary that is closed at the end of
  // the statement, so the text is on disk before AddFile reads it.
  auto write = [&](std::string_view json) { std::ofstream(path, std::ios::binary) << json; };
  cmd::DownloadSets sets("http://h/v3/2", true, {"gg"});
  // The actions have no name of their own, only the one inside the package, and that is what the
  // gg prefix is compared with. The id stands last, so it is unknown while the actions are read.
  write(R"({"actions": [{"package": {"package": "ggplot2", "checksum": "01", "readme": "md"}},
                       {"package": {"package": "zoo", "checksum": "02"}}], "id": "c1"})");
  ASSERT_TRUE(sets.AddFile(path).has_value());
  EXPECT_THAT(urls(sets.Packages(), false), ElementsAre("http://h/v3/2/packages/01.tar.gz"));
  EXPECT_THAT(urls(sets.Packages(), true), ElementsAre("http://h/v3/2/packages/02.tar.gz"));
  EXPECT_THAT(urls(sets.Readmes(), false), ElementsAre("http://h/v3/2/readme/01.md"));

  // Checksum 03 is valid and is read before a/b is refused. It must be held back until the file is
  // accepted, so the count stays at the two packages of the first file.
  write(R"({"actions": [{"package": {"checksum": "03"}}, {"package": {"checksum": "a/b"}}],
            "id": "c9"})");
  auto st = sets.AddFile(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("checkpoint c9: "));
  EXPECT_EQ(sets.PackageCount(), 2u) << "nothing of a refused checkpoint is taken";
  // A number where text is expected is a decoding error, which has its own message prefix and no
  // checkpoint id.
  write(R"({"actions": [{"package": {"checksum": 3}}]})");
  EXPECT_THAT(sets.AddFile(path).error().Message(), StartsWith("decoding checkpoint: "));
  // A file that cannot be found keeps its error kind, so a caller can tell it from a damaged one.
  EXPECT_TRUE(sets.AddFile(tmp->Path() + "/missing.json").error().IsNotExist());
}

// The Linux names keep the order of the request: jammy stays before focal, which sorting would
// reverse. The Windows entry is appended last and is the only one when no Linux name is given.
TEST(GetCranBinaries, DistributionsAreLinuxInOrderThenWindows) {
  EXPECT_THAT(cmd::GetDistros({}, true), ElementsAre("win"));
  EXPECT_THAT(cmd::GetDistros({"jammy", "focal"}, true), ElementsAre("jammy", "focal", "win"));
  EXPECT_THAT(cmd::GetDistros({"jammy"}, false), ElementsAre("jammy"));
}

TEST(GetCranBinaries, IndexIsOneArrayOfTexts) {
  auto keys = cmd::DecodeBinaryIndex(R"(["ggplot2_3.3.5", "zoo_1.8-9"])");
  ASSERT_TRUE(keys.has_value());
  EXPECT_THAT(*keys, ElementsAre("ggplot2_3.3.5", "zoo_1.8-9"));
  // An empty array with trailing white space is a valid index without binaries, unlike the empty
  // text below.
  auto empty = cmd::DecodeBinaryIndex("[]\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // These cover no input, the wrong top-level type, an element that is not text, an unclosed
  // array, text after the array, and null, which must not pass for an empty list.
  for (const char* bad : {"", "{}", R"(["a", 1])", R"(["a")", R"(["a"] x)", "null"}) {
    auto got = cmd::DecodeBinaryIndex(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Message(), StartsWith("decoding binary index: ")) << bad;
  }
}

TEST(GetCranBinaries, URLsPerKeyAndTestModeLeavesOtherKeysOut) {
  const std::vector<std::string> keys = {"ggplot2_3.3.5", "zoo_1.8-9"};
  // Test mode is off, so the gg prefix is ignored and zoo is included.
  auto all = cmd::BinaryDownloads("http://h", "4.2", "win", ".zip", keys, false, {"gg"});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(urls(*all, false), ElementsAre("http://h/bin/4.2-win/ggplot2_3.3.5.zip",
                                             "http://h/bin/4.2-win/zoo_1.8-9.zip"));
  auto some = cmd::BinaryDownloads("http://h", "4.1", "jammy", ".tar.gz", keys, true, {"gg"});
  ASSERT_TRUE(some.has_value());
  EXPECT_THAT(urls(*some, false), ElementsAre("http://h/bin/4.1-jammy/ggplot2_3.3.5.tar.gz"));
  // Unlike packages and READMEs, binaries outside the prefixes are not probed with HEAD; they are
  // dropped from the list.
  EXPECT_TRUE(urls(*some, true).empty());
  for (const auto& bad : kBadNames) {
    // As with checkpoints, one bad key after a good one fails the whole list.
    auto got =
        cmd::BinaryDownloads("http://h", "4.1", "jammy", ".tar.gz", {"ok", bad}, false, {""});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("binary key")) << bad;
  }
}

// ---- Checks that end a run before anything is fetched ----

struct Outcome {
  int status;
  std::string err;
};

// Runs the command in-process through cmd::Execute with the catalogue fetch replaced by a
// recorder. A test can then see from fetched_ and rates_ whether a run got as far as the
// catalogue, from which URL, and with which rate.
class GetCranChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures the fixture by pointer, which holds because services_ is a member and lives no
    // longer than the fixture itself.
    services_.fetchCatalogue = [this](const std::string& url, const getter::HttpClientOptions& http)
        -> util::Result<std::shared_ptr<distros::DistroList>> {
      fetched_.push_back(url);
      rates_.push_back(http.rate.BytesPerSecond());
      return std::shared_ptr<distros::DistroList>(distros::NewDistroList({"all"}));
    };
  }

  // Puts the subcommand words before the flags and returns the exit status with the error stream.
  // Standard output is collected but not examined.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"get", "cran"});
    std::ostringstream out, err;
    int status = cmd::Execute(args, out, err, services_);
    return {status, err.str()};
  }

  cmd::Services services_;
  std::vector<std::string> fetched_;
  std::vector<std::int64_t> rates_;  // the download budget of each catalogue fetch
};

// Several rows break more than one rule, and the expected message shows which check comes first.
// The first row has a bad concurrency and a bad retry count, yet the missing destination is
// reported. The order is destination, version, concurrency, retries, then the rules on combined
// flags.
TEST_F(GetCranChecks, FlagsAreCheckedInOrderWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string dest = "--destination=/nonexistent/getcran-checks";
  for (const Case& c : std::vector<Case>{
           {{"--concurrency=0", "--retries=16"},
            "Please specify the download destination using the --destination flag"},
           {{dest, "--concurrency=0"},
            "Please specify the Vantrel version using the --vntl-version flag"},
           {{dest, "--vntl-version=1.0.0", "--concurrency=0", "--retries=16"},
            "The concurrency option must be greater than 0"},
           {{dest, "--vntl-version=1.0.0", "--retries=16", "--skip-source"},
            "The number of retries must be 1-15"},
           {{dest, "--vntl-version=1.0.0", "--retries=0"}, "The number of retries must be 1-15"},
           {{dest, "--vntl-version=1.0.0", "--skip-source"},
            "The --skip-source flag is only valid when using --include-binaries"},
           {{dest, "--vntl-version=1.0.0", "--include-binaries", "--linux-distros=jammy"},
            "Please specify one or more versions of R using the --r-versions flag"},
           {{dest, "--vntl-version=1.0.0", "--include-binaries", "--r-versions=4.1"},
            "Please include either --linux-distros or --windows to download binaries"},
           {{dest, "--vntl-version=1.0.0", "--base-url=http://h", "--starting-snapshot=2022-13-01"},
            "Invalid starting snapshot date, must be of the form YYYY-MM-DD error: parsing time "
            "\"2022-13-01\": "
            "month out of range"},
       }) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    // Only the date warnings may come before the error.
    EXPECT_THAT(o.err, HasSubstr("Error: " + c.message + "\nUsage:\n")) << o.err;
    // The row with the bad snapshot date prints a warning first, so its error is not at the start
    // of the output; in the other rows it must be.
    EXPECT_THAT(o.err,
                StartsWith(c.message.starts_with("Invalid starting") ? "Warning: " : "Error: "));
  }
  EXPECT_TRUE(fetched_.empty()) << "no catalogue is fetched before the binary flags are complete";
}

TEST_F(GetCranChecks, RequestedVersionsAndDistributionsMustBeInTheFetchedCatalogue) {
  // The base URL ends in two slashes to show that they are trimmed before the catalogue path is
  // added.
  const std::vector<std::string> common = {
      "--destination=/nonexistent/getcran-checks", "--vntl-version=1.0.0",
      "--base-url=http://sync.invalid/mirror//", "--include-binaries"};
  // Puts the shared flags before those of the single case.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), common.begin(), common.end());
    return more;
  };
  // One unknown version is enough to fail: 4.1 is in the list, 4.0.5 is not, although 4.0 is.
  Outcome r = run(with({"--r-versions=4.1,4.0.5", "--windows"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith("Error: Invalid R version, valid versions include: [3.4 3.5 3.6 4.0 4.1 4.2]\n"));
  Outcome d = run(with({"--r-versions=4.1", "--linux-distros=jammy,plan9"}));
  EXPECT_EQ(d.status, 1);
  EXPECT_THAT(d.err,
              StartsWith("Error: Invalid Linux distribution, valid distributions include: ["));
  // One fetch for each of the two runs: the valid names come from the catalogue, so it has to be
  // fetched before either list can be checked.
  EXPECT_THAT(fetched_, ElementsAre("http://sync.invalid/mirror/distros/v1/distros.json",
                                    "http://sync.invalid/mirror/distros/v1/distros.json"));
}

// The rate 256k means 256 * 1024 = 262144 bytes per second. Both 0 and an empty value reach the
// fetch as 0.
TEST_F(GetCranChecks, TheCatalogueIsFetchedWithinTheRunsBudget) {
  for (std::string rate : {"256k", "0", ""}) {
    SCOPED_TRACE(rate);
    // The fixture is shared by the three rounds, so the rates of the previous one must go before
    // the next is compared.
    rates_.clear();
    // Version 9.9 is not in the catalogue, so the run ends with status 1 right after the fetch
    // whose rate is under test.
    Outcome r =
        run({"--destination=/nonexistent/getcran-checks", "--vntl-version=1.0.0",
             "--include-binaries", "--r-versions=9.9", "--windows", "--limit-rate=" + rate});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(rates_, ElementsAre(rate == "256k" ? 256 * 1024 : 0));
  }
}

}  // namespace
