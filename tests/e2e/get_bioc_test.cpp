// get bioconductor end to end: the built program against the local sync
// service on a generated sample tree (Bioconductor 3.15 release and 3.16
// devel, types bioc and data/annotation, four snapshots 2022-01-01 to
// 2022-01-04 with one package each).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cranifest/metadata/checkpoint.h"
#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

using e2e::ListDir;
using e2e::Mode;
using e2e::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The first-run test compares the positions of the run's messages with this order and that of
// kTypes, so reordering either list makes it fail without any change in the program.
const std::vector<std::string> kVersions = {"3.16", "3.15"};  // newest first
const std::vector<std::string> kTypes = {"bioc", "data/annotation"};
// Each date is both a checkpoint's ID in the run's messages and the stem of its file name, so
// 2022-01-02 stands for checkpoints/2022-01-02.json.
const std::vector<std::string> kSnapshots = {"2022-01-01", "2022-01-02", "2022-01-03",
                                             "2022-01-04"};

// Replaces the whole file, making its parent directories first. The stream is a temporary, so it
// is flushed and closed before the next statement; a run started right after sees the full
// content.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code passed in, a directory that is missing gives an end iterator and so an
  // empty list, which then shows up as a mismatch in the comparison instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no defined order; two trees can be compared only once their lists are
  // sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits a plainly created file gets under the current umask. The umask can be read
// only by setting it, so it is set to 0 and put back at once. With a umask of 022 the result is
// 0666 & ~022 = 0644.
unsigned fileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The sample tree's sizes for these tests; the rest as the generator has it.
tools::SampleTreeOptions sampleOptions() {
  // Used for the fixture's own service and for the mirror test's second tree, so both are
  // generated from the same options.
  tools::SampleTreeOptions o;
  o.minSize = 200;
  o.maxSize = 3000;
  return o;
}

// Gives each test a fresh sample tree, a service on it and a destination that does not exist yet.
// Tests change what the service answers either by faults set on server_ or by rewriting files
// below tree_, and then compare the served, staged and copied directories.
class GetBioc : public e2e::SampleServiceTest {
 protected:
  // MakeWork has to come first, since the paths are built from work_.Path(). A failed assertion
  // returns from here, leaving the later steps undone.
  void SetUp() override {
    ASSERT_TRUE(MakeWork("getbioc-e2e"));
    dest_ = work_.Path() + "/out/dest";  // parents created by the run
    // Only tests that pass --cache-dir use this directory; without the flag the run stages its
    // files in a temporary directory, which the tests look for below tmp_.
    cache_ = work_.Path() + "/cache";
    ASSERT_TRUE(util::MakeDirs(cache_).has_value());
    ASSERT_TRUE(Serve(sampleOptions()));
  }

  // The URL is a parameter because the mirror test sends the program to another server than
  // server_.
  std::vector<std::string> baseArgs(const std::string& baseURL) const {
    return GetArgs("bioconductor", baseURL);
  }

  // Runs the program to its end against server_, with `more` placed after the base arguments.
  // Called without arguments it covers both versions and a temporary staging directory.
  e2e::Outcome run(std::vector<std::string> more = {}) {
    auto args = baseArgs(server_->URL());
    args.insert(args.end(), more.begin(), more.end());
    return e2e::RunBinary(args, Options());
  }

  // Lets the program's own validate command judge the destination, packages included, as a second
  // opinion beside the file comparisons in the tests.
  e2e::Outcome validate() {
    return e2e::RunBinary(ValidateArgs("bioconductor", {"--packages"}), Options());
  }

  // The served directory of one version and type, and its copy in D.
  std::string served(const std::string& version, const std::string& type) const {
    return tree_ + "/bioc/v4/1/" + version + "/" + type;
  }
  std::string copied(const std::string& version, const std::string& type) const {
    return dest_ + "/bioc/v4/1/" + version + "/" + type;
  }
  // The staging directory has no bioc/v4 level: 3.15/bioc is staged in cache_/1/3.15/bioc but
  // copied to dest_/bioc/v4/1/3.15/bioc.
  std::string staged(const std::string& version, const std::string& type) const {
    return cache_ + "/1/" + version + "/" + type;
  }

  std::string cache_;
};

TEST_F(GetBioc, FirstRunFillsDestinationAndCacheThenSecondRunFetchesNothingNew) {
  e2e::Outcome o = run({"--cache-dir", cache_, "--concurrency", "4"});
  ASSERT_EQ(o.status, 0) << o.err;

  for (const auto& v : kVersions) {
    for (const auto& t : kTypes) {
      SCOPED_TRACE(v + "/" + t);
      // Everything the service has for the version and type, and nothing else.
      EXPECT_EQ(listTree(copied(v, t)), listTree(served(v, t)));
      // The lists being equal says nothing about content, so each file is compared byte for byte
      // as well.
      for (const auto& file : listTree(served(v, t))) {
        EXPECT_EQ(ReadFile(copied(v, t) + "/" + file), ReadFile(served(v, t) + "/" + file)) << file;
      }
      // Files end up with the ordinary mode under the umask, while the directories the run makes
      // are open to their owner only.
      EXPECT_EQ(Mode(copied(v, t) + "/checkpoints.json"), fileMode());
      EXPECT_EQ(Mode(copied(v, t) + "/packages"), 0700u);
      EXPECT_EQ(ListDir(staged(v, t) + "/checkpoints"), ListDir(served(v, t) + "/checkpoints"));
      EXPECT_TRUE(fs::is_regular_file(staged(v, t) + "/checkpoints.json"));
    }
  }
  EXPECT_EQ(ReadFile(dest_ + "/bioc/v4/version.txt"), "1\n");
  EXPECT_EQ(ReadFile(cache_ + "/version.txt"), "1\n");
  EXPECT_EQ(ReadFile(dest_ + "/bioc/v4/1/config.yaml"), ReadFile(tree_ + "/bioc/v4/1/config.yaml"));
  EXPECT_EQ(Mode(dest_ + "/bioc/v4/1/config.yaml"), fileMode());
  EXPECT_EQ(ReadFile(dest_ + "/distros/v1/distros.json"),
            ReadFile(tree_ + "/distros/v1/distros.json"));
  EXPECT_TRUE(fs::is_regular_file(dest_ + "/sysreqs/v1/latest.tar.gz"));
  EXPECT_TRUE(fs::is_directory(dest_ + "/pypi"));
  EXPECT_EQ(Mode(dest_ + "/pypi"), 0700u);

  // Newest version first, types in manifest order.
  std::vector<std::size_t> positions;
  for (const auto& v : kVersions) {
    for (const auto& t : kTypes) {
      // Four packages because each of the four snapshots brings one; two readme files because only
      // ggplot0 and zoo2 have a README.
      auto pos = o.err.find("This command will download 2 readme files and 4 package files for " +
                            v + "/" + t);
      ASSERT_NE(pos, std::string::npos) << v << "/" << t << "\n" << o.err;
      positions.push_back(pos);
    }
  }
  // Positions were collected in the expected order, 3.16/bioc, 3.16/data/annotation, 3.15/bioc,
  // 3.15/data/annotation, so they increase only if the run announced the types in that order.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << o.err;
  EXPECT_THAT(
      o.err,
      HasSubstr(
          "Downloading snapshots for 3.16/bioc starting on 2022-01-01 and ending on 2022-01-04"));
  EXPECT_THAT(o.err,
              HasSubstr("Performing full download of schema version v4 for 3.15/data/annotation."));
  EXPECT_THAT(o.err, HasSubstr("Supported operating systems and R version download complete"));

  e2e::Outcome check = validate();
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err,
              HasSubstr("Found all expected directories and snapshots for 3.15/data/annotation"));

  // The second run shares both the destination and the cache directory with the first. It is
  // verbose because the skip message of each checkpoint file is checked below.
  e2e::Outcome again = run({"--cache-dir", cache_, "--verbose"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const auto& v : kVersions) {
    for (const auto& t : kTypes) {
      const std::string path = v + "/" + t;
      EXPECT_THAT(again.err, HasSubstr("No new snapshots to download for " + path +
                                       " starting on 2022-01-01 and ending on 2022-01-04"));
      for (const auto& day : kSnapshots) {
        EXPECT_THAT(again.err, HasSubstr(fmt::format(
                                   "Skipping {}/bioc/v4/1/{}/checkpoints/{}.json, file {}/{}.json "
                                   "exists",
                                   server_->URL(), path, day, staged(v, t) + "/checkpoints", day)));
      }
    }
  }
  EXPECT_THAT(again.err, Not(HasSubstr("Downloading snapshots for")));
  // Packages present with the right size are not fetched again; checkpoint
  // files held in the cache directory are asked for with their validators
  // and answered 304.
  for (const auto& file : ListDir(served("3.16", "bioc") + "/packages")) {
    // The counters were not reset between the runs, so 1 is the total for both: fetched by the
    // first run, left alone by the second.
    EXPECT_EQ(server_->Requests("GET", "/bioc/v4/1/3.16/bioc/packages/" + file), 1) << file;
  }
  // One request from each run. The next line shows that one of the two was answered 304, and the
  // one after it that no HEAD was spent on finding out.
  EXPECT_EQ(server_->Requests("GET", "/bioc/v4/1/3.15/bioc/checkpoints/2022-01-02.json"), 2);
  EXPECT_EQ(server_->NotModified("/bioc/v4/1/3.15/bioc/checkpoints/2022-01-02.json"), 1);
  EXPECT_EQ(server_->Requests("HEAD", "/bioc/v4/1/3.15/bioc/checkpoints/2022-01-02.json"), 0);
  EXPECT_EQ(validate().status, 0);
}

// A checkpoint file held in a kept cache directory that the service
// republishes at the same size replaces the held copy and its copy in the
// destination.
TEST_F(GetBioc, ACheckpointFileRepublishedAtTheSameSizeReplacesTheHeldCopy) {
  // The local variable hides the method of the same name, hence the explicit this.
  const std::string served = this->served("3.15", "bioc") + "/checkpoints/2022-01-02.json";
  auto cp = metadata::DecodeCheckpoint(ReadFile(served));
  ASSERT_TRUE(cp.has_value());
  ASSERT_FALSE(cp->Actions.empty());
  // The checkpoint is encoded again and served in that form before the first run. Both versions
  // then come from the same encoder and differ in one checksum character only, not in spacing or
  // key order.
  const std::string before = *cp->ToJson();
  writeFile(served, before);
  ASSERT_EQ(run({"--cache-dir", cache_, "--versions", "3.15"}).status, 0);
  ASSERT_EQ(ReadFile(copied("3.15", "bioc") + "/checkpoints/2022-01-02.json"), before);

  std::string sum = cp->Actions[0].Package.Checksum.str();
  ASSERT_FALSE(sum.empty());
  // Swaps the last character for one that is certain to differ and keeps the length: a sum ending
  // in 0 then ends in 1, and one ending in 7 ends in 0.
  sum.back() = sum.back() == '0' ? '1' : '0';
  cp->Actions[0].Package.Checksum = sum;
  const std::string after = *cp->ToJson();
  // The point of the test rests on this: with equal sizes, a run that compared sizes alone would
  // keep the old copy.
  ASSERT_EQ(after.size(), before.size());
  writeFile(served, after);
  // From here on the counts cover the second run alone.
  server_->ResetCounters();
  e2e::Outcome o = run({"--cache-dir", cache_, "--versions", "3.15"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string rel = "/bioc/v4/1/3.15/bioc/checkpoints/2022-01-02.json";
  EXPECT_EQ(server_->Requests("GET", rel), 1);
  // No 304 for the changed file means its single GET brought the new content. The unchanged file
  // of the day before does get its 304, which shows that the held copies were in use.
  EXPECT_EQ(server_->NotModified(rel), 0);
  EXPECT_EQ(server_->NotModified("/bioc/v4/1/3.15/bioc/checkpoints/2022-01-01.json"), 1);
  EXPECT_EQ(ReadFile(staged("3.15", "bioc") + "/checkpoints/2022-01-02.json"), after);
  EXPECT_EQ(ReadFile(copied("3.15", "bioc") + "/checkpoints/2022-01-02.json"), after);
}

// A checkpoint file held in a kept --cache-dir that does not decode, and
// that the service's 304 would keep, is fetched again once with a plain
// GET; when the service serves the same damage, the error names the file.
TEST_F(GetBioc, ACheckpointFileThatDoesNotDecodeIsFetchedAgainOnce) {
  const std::vector<std::string> args = {"--cache-dir", cache_, "--versions", "3.15"};
  ASSERT_EQ(run(args).status, 0);
  const std::string rel = "/bioc/v4/1/3.15/bioc/checkpoints/2022-01-02.json";
  const std::string held = staged("3.15", "bioc") + "/checkpoints/2022-01-02.json";
  const std::string whole = ReadFile(held);
  // Taken before the file is broken, because KeepValidators below is given this earlier state
  // together with the damaged file. Without kept validators there would be no 304 to hold on to
  // the damage.
  struct stat before {};
  ASSERT_EQ(::lstat(held.c_str(), &before), 0);
  ASSERT_TRUE(e2e::BreakJson(held));
  // Files held outside the destination are kept by their absolute path.
  e2e::KeepValidators(dest_, fs::canonical(held).string(), held, before);
  server_->ResetCounters();
  e2e::Outcome o = run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(server_->NotModified(rel), 1);
  // The request answered 304 counts as a GET too: one with validators, then the plain one that
  // brings the whole file back.
  EXPECT_EQ(server_->Requests("GET", rel), 2);
  EXPECT_EQ(ReadFile(held), whole);
  EXPECT_EQ(ReadFile(copied("3.15", "bioc") + "/checkpoints/2022-01-02.json"), whole);

  // Now the service's own file is damaged, so fetching again cannot help. The run must stop after
  // the second request, with an error naming the held file, rather than go on asking.
  ASSERT_TRUE(e2e::BreakJson(served("3.15", "bioc") + "/checkpoints/2022-01-02.json"));
  server_->ResetCounters();
  o = run(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: decoding checkpoint " + held + ": "));
  EXPECT_EQ(server_->Requests("GET", rel), 2);
}

TEST_F(GetBioc, TemporaryCacheDirectoryIsRemovedAfterSuccessAndFailure) {
  // No --cache-dir here, so the run makes its own staging directory below tmp_, which must be
  // empty again afterwards.
  e2e::Outcome o = run({"--versions", "3.15"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(ListDir(tmp_), IsEmpty());
  EXPECT_TRUE(fs::is_directory(copied("3.15", "bioc")));
  EXPECT_FALSE(fs::exists(copied("3.16", "bioc")));

  // The fault sits on the third of four checkpoints, so the failure comes while checkpoint files
  // are being staged and not at the first request.
  server_->SetFault("/bioc/v4/1/3.16/bioc/checkpoints/2022-01-03.json", {.status = 404});
  e2e::Outcome failed = run({"--retries", "1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("bad status code: 404 when getting " + server_->URL() +
                                    "/bioc/v4/1/3.16/bioc/checkpoints/2022-01-03.json"));
  EXPECT_THAT(ListDir(tmp_), IsEmpty());
}

// Each type's files start while the type before it ends; what the run
// prints and how it fails stay those of one type after the other.
TEST_F(GetBioc, ALaterTypeFailsOnlyOnceTheTypesBeforeItAreWhole) {
  // This is the index of the third type in run order, after both types of 3.16, so exactly two
  // types come before the failure.
  const std::string index = "/bioc/v4/1/3.15/bioc/checkpoints.json";
  server_->SetFault(index, {.status = 404});
  e2e::Outcome o = run({"--retries", "1", "--concurrency", "4"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: Some errors occurred during download: bad status code: 404 "
                               "when getting " +
                               server_->URL() + index));
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t);
    EXPECT_EQ(listTree(copied("3.16", t)), listTree(served("3.16", t)));
  }
  // Two types done, then the third one's first message and its error.
  std::size_t done = 0;
  // Counts the occurrences by searching on from one character past the last hit; there should be
  // one for each finished type.
  for (auto at = o.err.find("Package downloads complete"); at != std::string::npos;
       at = o.err.find("Package downloads complete", at + 1))
    ++done;
  EXPECT_EQ(done, 2u) << o.err;
  const auto lastDone = o.err.rfind("Package downloads complete");
  ASSERT_NE(lastDone, std::string::npos) << o.err;
  // What was printed after the second type ended: the third type has to announce itself before its
  // error appears, just as if nothing had been started ahead of time.
  const std::string rest = o.err.substr(lastDone);
  EXPECT_THAT(rest, HasSubstr("Calculating downloads"));
  EXPECT_LT(rest.find("Calculating downloads"), rest.find("Error:")) << o.err;
  // The index of 3.15/bioc never arrived, so no download counts can have been announced for any
  // 3.15 type.
  EXPECT_THAT(o.err, Not(HasSubstr("for 3.15/")));
}

TEST_F(GetBioc, AFailedTypeShowsNothingOfTheNextAndLeavesNoPartOfItUnderAFinalName) {
  // at() throws if the sample tree has fewer than two packages, instead of reading past the end of
  // the list.
  const std::string package = ListDir(served("3.16", "bioc") + "/packages").at(1);
  const std::string url = "/bioc/v4/1/3.16/bioc/packages/" + package;
  server_->SetFault(url, {.status = 503});
  e2e::Outcome o = run({"--retries", "1", "--concurrency", "4"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("bad status code: 503 when getting " + server_->URL() + url));
  // Files of the next type may already have been fetched by then, but its messages must not show
  // once the type before it has failed.
  EXPECT_THAT(o.err, Not(HasSubstr("3.16/data/annotation")));
  EXPECT_FALSE(fs::exists(copied("3.16", "bioc") + "/packages/" + package));
  // What the next type placed before the failure is whole.
  for (const auto& file : listTree(copied("3.16", "data/annotation"))) {
    EXPECT_EQ(ReadFile(copied("3.16", "data/annotation") + "/" + file),
              ReadFile(served("3.16", "data/annotation") + "/" + file))
        << file;
  }
  // The same destination is used again without cleaning it, so this also shows that a run can
  // complete what a failed one left behind.
  server_->ClearFaults();
  e2e::Outcome again = run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(validate().status, 0);
}

// Each of these runs stages into a temporary directory of its own. If sizes recorded for staged
// files were kept, the size cache would gain dead entries with every run; the entry count has to
// stay at that of the first run.
TEST_F(GetBioc, RepeatedRunsKeepNoSizesOfTheRemovedStagingFiles) {
  std::vector<std::size_t> entries;
  for (int i = 0; i < 3; ++i) {
    e2e::Outcome o = run({"--versions", "3.15"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ifstream in(dest_ + "/keldane-pm-offline-downloader-cache.fsizes.cbor", std::ios::binary);
    // The empty braces are the end-of-stream iterator, so the file is read whole.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto cache = nlohmann::json::from_cbor(bytes);
    for (const auto& [path, size] : cache.items()) EXPECT_FALSE(path.starts_with(tmp_)) << path;
    entries.push_back(cache.size());
  }
  EXPECT_EQ(entries[1], entries[0]);
  EXPECT_EQ(entries[2], entries[0]);
}

TEST_F(GetBioc, TemporaryCacheDirectoryIsRemovedOnCtrlC) {
  // The path is a checkpoint of 3.16/bioc, the first type of the run, and checkpoints go through
  // the staging directory the interrupt has to clear away.
  ExpectCtrlCRemovesTheTemporaryDirectory(baseArgs(server_->URL()),
                                          "/bioc/v4/1/3.16/bioc/checkpoints/2022-01-02.json");
}

TEST_F(GetBioc, StartingSnapshotSkipsEarlierEntriesAndAnyLaterDateSkipsTheType) {
  // The name devel selects 3.16, the version the sample tree marks as such. The starting date
  // itself is included: 2022-01-03 and 2022-01-04 stay, the two earlier ones go.
  e2e::Outcome o =
      run({"--cache-dir", cache_, "--versions", "devel", "--starting-snapshot", "2022-01-03"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err,
              HasSubstr("Warning: Use the --starting-snapshot flag ONLY for incremental updates."));
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ListDir(copied("3.16", t) + "/checkpoints"),
              (std::vector<std::string>{"2022-01-03.json", "2022-01-04.json"}));
    EXPECT_EQ(ListDir(staged("3.16", t) + "/checkpoints"),
              (std::vector<std::string>{"2022-01-03.json", "2022-01-04.json"}));
    // The whole index, including the entries before the starting date.
    EXPECT_EQ(ReadFile(copied("3.16", t) + "/checkpoints.json"),
              ReadFile(served("3.16", t) + "/checkpoints.json"));
    // The two snapshots left bring zoo2, which has a README, and abc3, which has none: one readme
    // file and two packages.
    EXPECT_THAT(
        o.err,
        HasSubstr("This command will download 1 readme files and 2 package files for 3.16/" + t));
  }
  EXPECT_EQ(server_->Requests("GET", "/bioc/v4/1/3.16/bioc/checkpoints/2022-01-02.json"), 0);

  // Clears what the first run copied, so that a checkpoints.json found below could only come from
  // the run with the late date.
  fs::remove_all(dest_);
  e2e::Outcome late = run({"--starting-snapshot", "2023-01-01", "--quiet"});
  ASSERT_EQ(late.status, 0) << late.err;
  for (const auto& v : kVersions) {
    for (const auto& t : kTypes) {
      // This message appears despite --quiet, while the warning about the flag itself is
      // suppressed.
      EXPECT_THAT(late.err, HasSubstr("No " + v + "/" + t +
                                      " checkpoints found for snapshot date 2023-01-01"));
      EXPECT_FALSE(fs::exists(copied(v, t) + "/checkpoints.json"));
    }
  }
  EXPECT_THAT(late.err, Not(HasSubstr("Warning:")));  // quiet
  EXPECT_THAT(late.err,
              HasSubstr("Downloading the list of supported operating systems and R version"));
}

TEST_F(GetBioc, TestModeFetchesMatchingPackagesAndOnlyChecksTheOthers) {
  e2e::Outcome o =
      run({"--versions", "3.16", "--test-mode", "--test-mode-download-prefixes", "gg"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Packages of the sample tree: ggplot0 (README), dplyr1, zoo2 (README), abc3.
  EXPECT_THAT(
      o.err,
      HasSubstr("This command will download 2 readme files and 4 package files for 3.16/bioc"));
  // The announcement above counts all four packages, but only the one whose name starts with gg is
  // stored, along with its readme file.
  EXPECT_THAT(ListDir(copied("3.16", "bioc") + "/packages"), ElementsAre("ggplot0_1.0.0.tar.gz"));
  EXPECT_THAT(ListDir(copied("3.16", "bioc") + "/readme"), ElementsAre("ggplot0_1.0.0.md"));
  const std::string base = "/bioc/v4/1/3.16/bioc/";
  EXPECT_EQ(server_->Requests("GET", base + "packages/zoo2_1.0.2.tar.gz"), 0);
  // At least one HEAD rather than exactly one: what matters is that the file was checked at the
  // service without a GET for it.
  EXPECT_GE(server_->Requests("HEAD", base + "packages/zoo2_1.0.2.tar.gz"), 1);
  EXPECT_GE(server_->Requests("HEAD", base + "readme/zoo2_1.0.2.md"), 1);
  EXPECT_EQ(server_->Requests("GET", base + "packages/ggplot0_1.0.0.tar.gz"), 1);
}

TEST_F(GetBioc, DryRunStagesCheckpointsAndWritesNothingIntoTheDestination) {
  // The destination is made beforehand because the directory_iterator below throws on a directory
  // that does not exist.
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  e2e::Outcome o = run({"--cache-dir", cache_, "--dryrun"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& v : kVersions) {
    for (const auto& t : kTypes) {
      EXPECT_THAT(o.err,
                  HasSubstr("This command will download 2 readme files and 4 package files for " +
                            v + "/" + t));
      EXPECT_EQ(ListDir(staged(v, t) + "/checkpoints").size(), kSnapshots.size());
    }
  }
  // Only directories are ruled out, since the tree's content would sit in them; plain files
  // directly in the destination, such as its lock file, are let through.
  for (const auto& entry : fs::directory_iterator(dest_)) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
  EXPECT_THAT(o.err, Not(HasSubstr("Performing full download")));
  EXPECT_EQ(server_->Requests("GET", "/bioc/v4/1/config.yaml"), 0);
  EXPECT_EQ(server_->Requests("GET", "/distros/v1/distros.json"), 0);
  EXPECT_EQ(server_->Requests("GET", "/sysreqs/v1/latest.tar.gz"), 0);
}

TEST_F(GetBioc, ManifestErrorsEndTheRunBeforeAnyVersion) {
  const std::string manifestPath = "/bioc/v4/1/bioconductor.json";
  const std::string manifestURL = server_->URL() + manifestPath;
  // One way for the manifest to fail: `arrange` sets it up after the faults of the previous case
  // are cleared, `args` are the run's extra arguments, and `error` is a part of the expected
  // message.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string error;
  };
  // The undecodable case has to stay last. It overwrites the served manifest, which ClearFaults
  // does not restore, so any case after it would meet the broken file. In the unknown version case
  // 3.15 is valid, yet nothing of it may be fetched either.
  const std::vector<Case> cases = {
      {"not found",
       [&] { server_->SetFault(manifestPath, {.status = 404}); },
       {},
       "Error: Unexpected status code 404 when getting " + manifestURL},
      {"no complete response",
       [&] { server_->SetFault(manifestPath, {.dropAfterBytes = 3}); },
       {},
       "Error: Error getting " + manifestURL + ": "},
      {"unknown version", [] {}, {"--versions", "3.15,3.99"}, "Error: Invalid version 3.99"},
      {"undecodable",
       [&] { writeFile(tree_ + manifestPath, "{\"version\": \"3.16\"}"); },
       {},
       "Error: Error decoding manifest from " + manifestURL + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    c.arrange();
    e2e::Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.error));
    EXPECT_THAT(o.err, Not(HasSubstr("Usage:")));
    EXPECT_FALSE(fs::exists(dest_ + "/bioc/v4/1"));
    EXPECT_THAT(ListDir(tmp_), IsEmpty());
  }
}

// The supported-systems list comes from the command's own --base-url, so a
// mirror serves everything; the default service is never asked.
TEST_F(GetBioc, MirrorBaseURLServesTheSupportedSystemsListToo) {
  // The tree lies one level below the server's root, so the base URL has a path of its own. A
  // request that dropped that path would show in the log as a line without /mirror/.
  const std::string mirrorRoot = work_.Path() + "/mirror-root";
  ASSERT_TRUE(tools::WriteSampleTree(mirrorRoot + "/mirror", sampleOptions()).has_value());
  // Content unlike the generated list, so the copy in the destination tells which server it came
  // from.
  writeFile(mirrorRoot + "/mirror/distros/v1/distros.json", "{\"mirror\": true}\n");
  tools::SyncServer mirror(mirrorRoot, 16);
  ASSERT_TRUE(mirror.Start(0));

  // A proxy that nobody listens on for every host but 127.0.0.1: a request
  // to any other address fails at once instead of leaving the machine.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(e2e::FreePort());
  e2e::RunOptions opts = Options();
  opts.env.push_back({"HTTP_PROXY", deadProxy});
  opts.env.push_back({"HTTPS_PROXY", deadProxy});
  // Keeps the mirror itself reachable directly while every other host is sent to the dead proxy.
  opts.env.push_back({"NO_PROXY", "127.0.0.1"});
  e2e::Outcome out = e2e::RunBinary(baseArgs(mirror.URL() + "/mirror/"), opts);
  mirror.Stop();
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(ReadFile(dest_ + "/distros/v1/distros.json"), "{\"mirror\": true}\n");
  EXPECT_EQ(mirror.Requests("GET", "/mirror/distros/v1/distros.json"), 1);
  for (const auto& line : mirror.RequestLog()) EXPECT_THAT(line, HasSubstr(" /mirror/"));
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST_F(GetBioc, EmptyCheckpointIndexIsReportedAndTheRunGoesOn) {
  // An index that decodes well but lists no checkpoints, as opposed to a damaged or missing one.
  metadata::CheckpointIndex empty;
  empty.License = "sample data";
  writeFile(served("3.15", "data/annotation") + "/checkpoints.json", *empty.ToJson());
  e2e::Outcome o = run();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("No snapshots found for 3.15/data/annotation"));
  // The empty index is still copied, and validate has to accept a type that consists of no
  // snapshots.
  EXPECT_EQ(ReadFile(copied("3.15", "data/annotation") + "/checkpoints.json"), *empty.ToJson());
  EXPECT_THAT(ListDir(copied("3.15", "data/annotation") + "/checkpoints"), IsEmpty());
  EXPECT_EQ(ListDir(copied("3.15", "bioc") + "/checkpoints").size(), kSnapshots.size());
  e2e::Outcome check = validate();
  EXPECT_EQ(check.status, 0) << check.err;
}

// Names from the service become file names: a name that could lead out of
// the destination or the cache directory is refused before it is used.
TEST_F(GetBioc, HostileNamesFromTheServiceAreRefused) {
  const std::string dir = served("3.16", "bioc");
  // Kept so that each case starts from good files and differs from them by its one bad name.
  const std::string pristineIndex = ReadFile(dir + "/checkpoints.json");
  const std::string pristineCheckpoint = ReadFile(dir + "/checkpoints/2022-01-01.json");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"checkpoint id",
       [&] {
         auto index = metadata::DecodeCheckpointIndex(pristineIndex);
         ASSERT_TRUE(index.has_value());
         // Five steps up from cache_/1/3.16/bioc/checkpoints lead to the work directory, so an
         // accepted ID would leave the cache directory and put its file where the scan below finds
         // it. The entry before it stays valid.
         index->Checkpoints[1].Id = "../../../../../evil";
         writeFile(dir + "/checkpoints.json", *index->ToJson());
       },
       "refusing checkpoint id \"../../../../../evil\""},
      {"package name",
       [&] {
         auto cp = metadata::DecodeCheckpoint(pristineCheckpoint);
         ASSERT_TRUE(cp.has_value());
         ASSERT_FALSE(cp->Actions.empty());
         cp->Actions[0].Package.Name = "../../../../evil";
         writeFile(dir + "/checkpoints/2022-01-01.json", *cp->ToJson());
       },
       "refusing package name \"../../../../evil\""},
      {"repository type",
       [&] {
         // The loop restores the index and the first checkpoint but not this manifest, so this
         // case has to remain the last one.
         writeFile(
             tree_ + "/bioc/v4/1/bioconductor.json",
             R"([{"version":"3.16","devel":true,"types":["bioc"],"additional_types":["../../../../evil"]}])");
       },
       "refusing repository type \"../../../../evil\" of Bioconductor version 3.16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir + "/checkpoints.json", pristineIndex);
    writeFile(dir + "/checkpoints/2022-01-01.json", pristineCheckpoint);
    c.arrange();
    // A fresh cache directory for each case, so that no checkpoint file staged by the case before
    // it can stand in for the altered one.
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    e2e::Outcome o = run({"--cache-dir", cache_, "--versions", "3.16"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.error));
    for (const auto& e : fs::recursive_directory_iterator(work_.Path())) {
      // Compares only the first four characters, because a file made from such a name would carry
      // a suffix, as in evil.json.
      EXPECT_NE(e.path().filename().string().substr(0, 4), "evil") << e.path();
    }
  }
}

// --limit-rate holds every transfer of the run, the plain GET of config.yaml
// too: 4 MiB of it at 512 KiB/s take seven and a half seconds at least (the
// rest of the run, unlimited, takes about two).
TEST_F(GetBioc, TheLimitRateHoldsTheConfigurationFileToo) {
  const std::string config(4 << 20, '#');
  writeFile(tree_ + "/bioc/v4/1/config.yaml", config);
  // The steady clock is not moved by changes of the system time, which could otherwise fake or
  // hide the delay.
  auto start = std::chrono::steady_clock::now();
  e2e::Outcome o = run({"--versions", "3.16", "--limit-rate", "512k"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The bound lies a little below the time worked out above, to allow for timing, and far above
  // the two seconds or so of an unlimited run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
  EXPECT_EQ(ReadFile(dest_ + "/bioc/v4/1/config.yaml"), config);
  // A single GET shows that the time went into one slowed transfer and not into repeated attempts.
  EXPECT_EQ(server_->Requests("GET", "/bioc/v4/1/config.yaml"), 1);
}

// --outbound-proxy carries every request of the run, the engine's and the
// plain GETs of the manifest and config.yaml alike.
TEST_F(GetBioc, EveryRequestGoesThroughTheOutboundProxy) {
  if (!e2e::HaveProgram("tinyproxy"))
    GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  e2e::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start(work_.Path(), &error)) << error;
  e2e::Outcome o = run({"--outbound-proxy", proxy.HostPort(), "--versions", "3.16"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto passed = proxy.Requests();
  auto through = [&](const std::string& path) {
    // A client talking to a proxy puts the absolute URL in the request line, so the server's URL
    // is part of the text compared.
    return std::count(passed.begin(), passed.end(), "GET " + server_->URL() + path + " HTTP/1.1");
  };
  EXPECT_EQ(through("/bioc/v4/1/bioconductor.json"), 1);
  EXPECT_EQ(through("/bioc/v4/1/config.yaml"), 1);
  EXPECT_EQ(through("/distros/v1/distros.json"), 1);
  EXPECT_EQ(ReadFile(dest_ + "/bioc/v4/1/config.yaml"), ReadFile(tree_ + "/bioc/v4/1/config.yaml"));
  // The three paths above are samples; the totals cover the rest. A request sent around the proxy
  // would be in the server's log but not in the proxy's, and the two numbers would differ.
  EXPECT_EQ(passed.size(), server_->RequestLog().size());
}

}  // namespace
