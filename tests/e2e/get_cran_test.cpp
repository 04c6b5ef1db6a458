// get cran end to end: the built program against the local sync service on a
// generated sample tree.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cranifest/metadata/checkpoint.h"
#include "getter/hash_record.h"
#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

namespace {

using e2e::ListDir;
using e2e::Mode;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The inode of the file at `path`; 0 when there is none.
std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

// One package version of the sample tree's v3 data.
struct SamplePackage {
  std::string name;
  std::string checksum;
  std::string readme;
  std::string checkpoint;  // id of the checkpoint that names it
};

class GetCran : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeWork("getcran-e2e"));
    dest_ = work_.Path() + "/out/dest";  // parents created by the run
    tools::SampleTreeOptions o;
    o.packages = 12;
    o.checkpoints = 4;
    o.minSize = 200;
    o.maxSize = 3000;
    ASSERT_TRUE(Serve(o));
    for (const auto& id : sample_.checkpointIds) {
      auto cp = metadata::ReadCheckpointFile(tree_ + "/v3/2/checkpoints/" + id + ".json");
      ASSERT_TRUE(cp.has_value()) << cp.error().Message();
      for (const auto& a : cp->Actions) {
        packages_.push_back(
            {a.Package.Name.str(), a.Package.Checksum.str(), a.Package.Readme.str(), id});
      }
    }
  }

  std::vector<std::string> baseArgs() const { return GetArgs("cran", server_->URL()); }

  e2e::Outcome run(std::vector<std::string> more = {}, bool gate = false) {
    auto args = baseArgs();
    args.insert(args.end(), more.begin(), more.end());
    return e2e::RunBinary(args, Options(gate));
  }

  std::string CountLine(std::size_t readmes, std::size_t packages) const {
    return "This command will download " + std::to_string(readmes) + " readme files and " +
           std::to_string(packages) +
           " package files as well as an archive of supported systems, R versions, and system "
           "requirements "
           "rules\n";
  }

  // GET and HEAD requests by path, from the service's log.
  std::multiset<std::string> requests(const std::string& method) {
    std::multiset<std::string> out;
    for (const auto& line : server_->RequestLog()) {
      if (line.starts_with(method + " ")) out.insert(line.substr(method.size() + 1));
    }
    return out;
  }

  std::string packagePath(const SamplePackage& p) const {
    return dest_ + "/v3/2/packages/" + p.checksum + ".tar.gz";
  }
  std::string readmePath(const SamplePackage& p) const {
    return dest_ + "/v3/2/readme/" + p.checksum + "." + p.readme;
  }

  std::vector<SamplePackage> packages_;
};

TEST_F(GetCran, FirstRunFetchesTheTreeAndSecondRunOnlyRefreshesVersionCatalogueAndRules) {
  // Trailing slashes on the base URL are dropped.
  auto args = baseArgs();
  args[7] = server_->URL() + "//";
  e2e::Outcome first = e2e::RunBinary(args, Options());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err,
              HasSubstr(CountLine(sample_.cranReadmes.size(), sample_.cranPackages.size()) + "\n"));
  EXPECT_THAT(first.err,
              HasSubstr("Downloading snapshots starting on 2022-01-01 and ending on 2022-01-04\n"
                        "Snapshot downloads complete\n"));
  EXPECT_THAT(
      first.err,
      HasSubstr("Performing full download of schema version v3. Depending on network speeds, "
                "this could take a while.\n\n"
                "Downloading the list of supported operating systems and R version\n"
                "Supported operating systems and R version download complete\n"
                "Downloading readme files\nReadme downloads complete\n"
                "Downloading package files\nPackage downloads complete\n"
                "Downloading system requirement files\nSystem requirements downloads complete\n"));
  for (const auto& rel : sample_.cranPackages) {
    EXPECT_EQ(fs::file_size(dest_ + "/" + rel), fs::file_size(tree_ + "/" + rel)) << rel;
  }
  for (const auto& rel : sample_.cranReadmes) EXPECT_TRUE(fs::exists(dest_ + "/" + rel)) << rel;
  for (const auto& id : sample_.checkpointIds)
    EXPECT_TRUE(fs::exists(dest_ + "/v3/2/checkpoints/" + id + ".json"));
  EXPECT_THAT(ListDir(dest_), ElementsAre(".vntl-lock", "SHA256SUMS", "bioc", "distros",
                                          "keldane-pm-offline-downloader-cache.fsizes.cbor",
                                          "keldane-pm-offline-downloader-cache.hashes",
                                          "keldane-pm-offline-downloader-cache.validators", "pypi",
                                          "sysreqs", "v3"));
  EXPECT_THAT(ListDir(dest_ + "/sysreqs/v1"),
              ElementsAre("latest.tar.gz", "latest_checksum.txt", "latest_git_sha.txt"));
  EXPECT_TRUE(fs::exists(dest_ + "/distros/v1/distros.json"));
  for (const std::string& dir :
       {work_.Path() + "/out", dest_, dest_ + "/bioc", dest_ + "/v3", dest_ + "/v3/2",
        dest_ + "/v3/2/packages", dest_ + "/v3/2/readme", dest_ + "/distros/v1"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  EXPECT_THAT(ListDir(tmp_), IsEmpty());
  // Every URL once.
  for (const auto& rel : sample_.cranPackages)
    EXPECT_EQ(server_->Requests("GET", "/" + rel), 1) << rel;

  e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--packages"}));
  EXPECT_EQ(valid.status, 0) << valid.err;

  // The second run, quiet: only the named lines. The files that change in
  // place (version file, index, checkpoint files, list of systems, rules)
  // are asked for with their validators and answered 304, their copies left
  // as they are.
  std::map<std::string, std::uint64_t> inodes;
  for (const auto& id : sample_.checkpointIds) {
    const std::string path = dest_ + "/v3/2/checkpoints/" + id + ".json";
    inodes[path] = inodeOf(path);
  }
  for (const char* rel : {"/v3/version.txt", "/v3/2/checkpoints.json", "/distros/v1/distros.json",
                          "/sysreqs/v1/latest.tar.gz", "/sysreqs/v1/latest_checksum.txt",
                          "/sysreqs/v1/latest_git_sha.txt"})
    inodes[dest_ + rel] = inodeOf(dest_ + rel);
  server_->ResetCounters();
  e2e::Outcome second = run({"--quiet"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(
      second.err,
      CountLine(sample_.cranReadmes.size(), sample_.cranPackages.size()) +
          "\n"
          "Performing full download of schema version v3. Depending on network speeds, this could "
          "take a while.\n\n"
          "Downloading the list of supported operating systems and R version\n"
          "Supported operating systems and R version download complete\n");
  EXPECT_EQ(second.out, "");
  std::vector<std::string> inPlace = {"/v3/version.txt",
                                      "/v3/2/checkpoints.json",
                                      "/distros/v1/distros.json",
                                      "/sysreqs/v1/latest.tar.gz",
                                      "/sysreqs/v1/latest_checksum.txt",
                                      "/sysreqs/v1/latest_git_sha.txt"};
  for (const auto& id : sample_.checkpointIds)
    inPlace.push_back("/v3/2/checkpoints/" + id + ".json");
  EXPECT_THAT(requests("GET"), ::testing::UnorderedElementsAreArray(inPlace));
  for (const auto& rel : inPlace) EXPECT_EQ(server_->NotModified(rel), 1) << rel;
  EXPECT_EQ(server_->Stats().notModified, static_cast<std::int64_t>(inPlace.size()));
  for (const auto& [path, inode] : inodes) EXPECT_EQ(inodeOf(path), inode) << path;
  auto heads = requests("HEAD");
  for (const auto& rel : sample_.cranPackages) EXPECT_EQ(heads.count("/" + rel), 1u) << rel;
  for (const auto& rel : sample_.cranReadmes) EXPECT_EQ(heads.count("/" + rel), 1u) << rel;
  // Files that change in place are asked for without a size check first.
  for (const auto& rel : inPlace) EXPECT_EQ(heads.count(rel), 0u) << rel;
  EXPECT_THAT(
      ListDir(dest_ + "/sysreqs/v1"),
      ElementsAre("latest.tar.gz", "latest.tar.gz.backup", "latest_checksum.txt",
                  "latest_checksum.txt.backup", "latest_git_sha.txt", "latest_git_sha.txt.backup"));
}

TEST_F(GetCran, RangeFetchesTheSnapshotsFromStartUpToEnd) {
  e2e::Outcome o =
      run({"--starting-snapshot", "2022-01-02", "--ending-snapshot", "2022-01-04"}, true);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(
      o.err,
      HasSubstr(
          "Warning: Use the --starting-snapshot flag ONLY for incremental updates. If this is "
          "your first time downloading the data, run without this flag.\n"
          "To ensure a valid configuration run the `validate cran` command using the final "
          "destination's directory.\n"));
  EXPECT_THAT(o.err,
              HasSubstr("Downloading snapshots starting on 2022-01-02 and ending on 2022-01-03\n"));
  EXPECT_THAT(ListDir(dest_ + "/v3/2/checkpoints"),
              ElementsAre("2022-01-02.json", "2022-01-03.json"));
  std::size_t inPackages = 0, inReadmes = 0;
  for (const auto& p : packages_) {
    bool in = p.checkpoint == "2022-01-02" || p.checkpoint == "2022-01-03";
    EXPECT_EQ(fs::exists(packagePath(p)), in) << p.name;
    inPackages += in;
    if (!p.readme.empty()) {
      EXPECT_EQ(fs::exists(readmePath(p)), in) << p.name;
      inReadmes += in;
    }
  }
  ASSERT_GT(inPackages, 0u);
  ASSERT_LT(inPackages, packages_.size());
  EXPECT_THAT(o.err, HasSubstr(CountLine(inReadmes, inPackages)));
}

TEST_F(GetCran, EmptyRangeEndsSuccessfullyBeforeAnyOtherDownload) {
  e2e::Outcome o = run({"--starting-snapshot", "2022-01-02", "--ending-snapshot", "2022-01-02",
                        "--include-binaries", "--r-versions", "4.1", "--windows"},
                       true);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("No snapshots found\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("This command will download")));
  auto gets = requests("GET");
  EXPECT_EQ(gets.count("/v3/2/checkpoints.json"), 1u);
  // The catalogue is fetched once, for the binary checks; nothing after.
  EXPECT_EQ(gets.count("/distros/v1/distros.json"), 1u);
  EXPECT_FALSE(fs::exists(dest_ + "/distros"));
  EXPECT_FALSE(fs::exists(dest_ + "/sysreqs"));
  EXPECT_FALSE(fs::exists(dest_ + "/bindex"));
  EXPECT_THAT(ListDir(dest_ + "/v3/2/checkpoints"), IsEmpty());
}

TEST_F(GetCran, StartDateThatIsNoSnapshotFailsAfterTheIndexWithoutUsage) {
  e2e::Outcome o = run({"--starting-snapshot", "2022-01-09"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: invalid starting snapshot date: 2022-01-09\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("Usage:")));
  EXPECT_TRUE(fs::exists(dest_ + "/v3/version.txt"));
  EXPECT_TRUE(fs::exists(dest_ + "/v3/2/checkpoints.json"));
  EXPECT_THAT(ListDir(dest_ + "/v3/2/checkpoints"), IsEmpty());
}

TEST_F(GetCran, TestModeFetchesPrefixedFilesAndProbesTheOthers) {
  e2e::Outcome o =
      run({"--test-mode", "--test-mode-download-prefixes", "gg,dp", "--include-binaries",
           "--r-versions", "4.1", "--linux-distros", "jammy", "--verbose"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Verbose: "Completed" lines instead of a bar, one batch after another
  // (checkpoints, READMEs, packages, rules, index, binaries).
  EXPECT_THAT(o.out, AllOf(HasSubstr("Completed 4/4\n"), HasSubstr("Completed 6/6\n"),
                           HasSubstr("Completed 12/12\n"), HasSubstr("Completed 3/3\n"),
                           HasSubstr("Completed 1/1\n"), HasSubstr("Completed 2/2\n")));
  EXPECT_THAT(o.out, Not(HasSubstr("%")));
  auto gets = requests("GET");
  auto heads = requests("HEAD");
  for (const auto& p : packages_) {
    bool full = p.name.starts_with("gg") || p.name.starts_with("dp");
    std::string url = "/v3/2/packages/" + p.checksum + ".tar.gz";
    EXPECT_EQ(fs::exists(packagePath(p)), full) << p.name;
    EXPECT_EQ(gets.count(url), full ? 1u : 0u) << p.name;
    if (!full) {
      EXPECT_EQ(heads.count(url), 1u) << p.name;
    }
    if (!p.readme.empty()) {
      EXPECT_EQ(fs::exists(readmePath(p)), full) << p.name;
      if (!full) {
        EXPECT_EQ(heads.count("/v3/2/readme/" + p.checksum + "." + p.readme), 1u) << p.name;
      }
    }
  }
  // Checkpoints are always fetched in full.
  EXPECT_EQ(ListDir(dest_ + "/v3/2/checkpoints").size(), sample_.checkpointIds.size());
  // Binaries outside the prefixes are not requested at all.
  EXPECT_THAT(ListDir(dest_ + "/bin/4.1-jammy"),
              ElementsAre("dplyr1_1.0.1.tar.gz", "ggplot0_1.0.0.tar.gz"));
  EXPECT_EQ(gets.count("/bin/4.1-jammy/zoo2_1.0.2.tar.gz") +
                heads.count("/bin/4.1-jammy/zoo2_1.0.2.tar.gz"),
            0u);
}

TEST_F(GetCran, DryRunCountsAndFetchesIndexesIntoATemporaryDirectory) {
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  e2e::Outcome o = run({"--dryrun", "--include-binaries", "--r-versions", "4.1", "--windows"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(CountLine(sample_.cranReadmes.size(), sample_.cranPackages.size())));
  EXPECT_THAT(o.err, Not(HasSubstr("Performing full download")));
  EXPECT_THAT(o.err,
              HasSubstr("Binary index downloads complete for R version 4.1 and distribution win."));
  EXPECT_THAT(o.err, Not(HasSubstr("Downloading binary files")));
  EXPECT_THAT(ListDir(dest_),
              ElementsAre(".vntl-lock", "keldane-pm-offline-downloader-cache.fsizes.cbor"));
  EXPECT_THAT(ListDir(tmp_), IsEmpty());
  // Nothing of the removed temporary directory is recorded in the cache.
  {
    std::ifstream in(dest_ + "/keldane-pm-offline-downloader-cache.fsizes.cbor", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto cache = nlohmann::json::from_cbor(bytes);
    for (const auto& [path, size] : cache.items()) EXPECT_FALSE(path.starts_with(tmp_)) << path;
  }
  auto gets = requests("GET");
  EXPECT_EQ(gets.count("/bindex/manifest-4.1-win.json"), 1u);
  for (const auto& p : gets)
    EXPECT_THAT(p, AllOf(Not(StartsWith("/bin/")), Not(HasSubstr("/packages/")))) << p;

  // With --skip-source there is no temporary directory: the indexes land in
  // the destination.
  e2e::Outcome skip =
      run({"--dryrun", "--skip-source", "--include-binaries", "--r-versions", "4.1", "--windows"});
  ASSERT_EQ(skip.status, 0) << skip.err;
  EXPECT_THAT(ListDir(dest_),
              ElementsAre(".vntl-lock", "bindex", "keldane-pm-offline-downloader-cache.fsizes.cbor",
                          "keldane-pm-offline-downloader-cache.hashes",
                          "keldane-pm-offline-downloader-cache.validators"));
  EXPECT_THAT(ListDir(dest_ + "/bindex"), ElementsAre("manifest-4.1-win.json"));
}

TEST_F(GetCran, DryRunDirectoryIsRemovedOnErrors) {
  server_->SetFault("/v3/2/checkpoints/2022-01-03.json", {.status = 404});
  e2e::Outcome o = run({"--dryrun", "--retries", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("bad status code: 404 when getting " + server_->URL() +
                               "/v3/2/checkpoints/2022-01-03.json"));
  EXPECT_THAT(ListDir(tmp_), IsEmpty());
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(GetCran, DryRunDirectoryIsRemovedOnCtrlC) {
  auto args = baseArgs();
  args.push_back("--dryrun");
  ExpectCtrlCRemovesTheTemporaryDirectory(args, "/v3/2/checkpoints/2022-01-02.json");
}

TEST_F(GetCran, BinaryIndexesFirstThenBinariesInRequestOrder) {
  e2e::Outcome o = run({"--skip-source", "--include-binaries", "--r-versions", "4.1,4.2",
                        "--linux-distros", "jammy,focal", "--windows", "--concurrency", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> order;  // index files and binary directories, in request order
  for (const auto& line : server_->RequestLog()) {
    if (!line.starts_with("GET ")) continue;
    std::string path = line.substr(4);
    std::string item;
    if (path == "/distros/v1/distros.json") continue;  // the catalogue for the checks
    if (path.starts_with("/bindex/")) {
      item = path.substr(8);
    } else if (path.starts_with("/bin/")) {
      item = path.substr(5, path.rfind('/') - 5);
    } else {
      ADD_FAILURE() << "unexpected request with --skip-source: " << path;
      continue;
    }
    if (order.empty() || order.back() != item) order.push_back(item);
  }
  EXPECT_THAT(order, ElementsAre("manifest-4.1-jammy.json", "manifest-4.1-focal.json",
                                 "manifest-4.1-win.json", "manifest-4.2-jammy.json",
                                 "manifest-4.2-focal.json", "manifest-4.2-win.json", "4.1-jammy",
                                 "4.1-focal", "4.1-win", "4.2-jammy", "4.2-focal", "4.2-win"));
  EXPECT_THAT(ListDir(dest_ + "/bin/4.2-win"),
              ElementsAre("dplyr1_1.0.1.zip", "ggplot0_1.0.0.zip", "zoo2_1.0.2.zip"));
  EXPECT_THAT(ListDir(dest_ + "/bin/4.1-focal"),
              ElementsAre("dplyr1_1.0.1.tar.gz", "ggplot0_1.0.0.tar.gz", "zoo2_1.0.2.tar.gz"));
  EXPECT_THAT(ListDir(dest_), ElementsAre(".vntl-lock", "SHA256SUMS", "bin", "bindex",
                                          "keldane-pm-offline-downloader-cache.fsizes.cbor",
                                          "keldane-pm-offline-downloader-cache.hashes",
                                          "keldane-pm-offline-downloader-cache.validators"));
  EXPECT_THAT(
      o.err,
      HasSubstr("Downloading binary index for R version 4.1 and distribution jammy.\n\n"
                "Binary index downloads complete for R version 4.1 and distribution jammy.\n\n"));
  EXPECT_THAT(o.err,
              HasSubstr("Downloading binary files for R version 4.2 and distribution win.\n"
                        "Binary downloads complete for R version 4.2 and distribution win.\n"));

  // Present binaries of the right size are not fetched again; the binary
  // index, which changes in place, is asked for with its validator and
  // answered 304.
  server_->ResetCounters();
  e2e::Outcome again =
      run({"--skip-source", "--include-binaries", "--r-versions", "4.1", "--windows"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(requests("GET"), ::testing::UnorderedElementsAre("/distros/v1/distros.json",
                                                               "/bindex/manifest-4.1-win.json"));
  EXPECT_EQ(server_->NotModified("/bindex/manifest-4.1-win.json"), 1);
  EXPECT_EQ(requests("HEAD").count("/bindex/manifest-4.1-win.json"), 0u);
}

TEST_F(GetCran, UnknownCatalogueEntriesAreRefusedBeforeAnythingIsWritten) {
  e2e::Outcome o = run({"--include-binaries", "--r-versions", "4.1", "--linux-distros", "bionic"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(
      o.err,
      StartsWith("Error: Invalid Linux distribution, valid distributions include: [jammy focal]\n"
                 "Usage:\n"));
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(GetCran, FailedFileEndsTheRunAndARerunCompletesIt) {
  const SamplePackage& victim = packages_.at(3);
  const std::string url = "/v3/2/packages/" + victim.checksum + ".tar.gz";
  server_->SetFault(url, {.status = 503});
  e2e::Outcome failed = run({"--retries", "1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(
      failed.err,
      HasSubstr("Error: Some errors occurred during download: bad status code: 503 when getting " +
                server_->URL() + url + ".\nThis command should be safe to re-run.\n"));
  EXPECT_THAT(failed.err, Not(HasSubstr("Usage:")));
  EXPECT_THAT(failed.err, Not(HasSubstr("Package downloads complete")));
  EXPECT_FALSE(fs::exists(packagePath(victim)));
  EXPECT_FALSE(fs::exists(dest_ + "/sysreqs"));
  for (const auto& p : packages_) {
    if (p.checksum != victim.checksum) {
      EXPECT_TRUE(fs::exists(packagePath(p))) << p.name;
    }
  }

  server_->ClearFaults();
  server_->ResetCounters();
  e2e::Outcome rerun = run();
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_TRUE(fs::exists(packagePath(victim)));
  auto gets = requests("GET");
  EXPECT_EQ(gets.count(url), 1u);
  for (const auto& p : packages_) {
    if (p.checksum != victim.checksum) {
      EXPECT_EQ(gets.count("/v3/2/packages/" + p.checksum + ".tar.gz"), 0u);
    }
  }
  EXPECT_TRUE(fs::exists(dest_ + "/sysreqs/v1/latest.tar.gz"));

  // A later run failing in the same place keeps the rules in place and
  // leaves nothing of the new ones it had started.
  fs::remove(packagePath(victim));
  const std::string rules = e2e::ReadFile(dest_ + "/sysreqs/v1/latest.tar.gz");
  server_->SetFault(url, {.status = 503});
  EXPECT_EQ(run({"--retries", "1"}).status, 1);
  EXPECT_THAT(ListDir(dest_ + "/sysreqs/v1"),
              ElementsAre("latest.tar.gz", "latest_checksum.txt", "latest_git_sha.txt"));
  EXPECT_EQ(e2e::ReadFile(dest_ + "/sysreqs/v1/latest.tar.gz"), rules);
}

// A checkpoint index or checkpoint file of the destination that does not
// decode, and that the service's 304 would keep, is fetched again once with
// a plain GET before the run fails: the run completes and the file is
// whole. When the service serves the same damage, the error names the file.
TEST_F(GetCran, ACheckpointFileThatDoesNotDecodeIsFetchedAgainOnce) {
  ASSERT_EQ(run().status, 0);
  for (const std::string& rel : {std::string("v3/2/checkpoints.json"),
                                 "v3/2/checkpoints/" + sample_.checkpointIds[1] + ".json"}) {
    SCOPED_TRACE(rel);
    const std::string path = dest_ + "/" + rel;
    const std::string whole = e2e::ReadFile(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    ASSERT_TRUE(e2e::BreakJson(path));
    e2e::KeepValidators(dest_, rel, path, before);
    server_->ResetCounters();
    e2e::Outcome o = run();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(e2e::ReadFile(path), whole);
    // The conditional GET kept the damage; the plain GET after it did not.
    EXPECT_EQ(server_->NotModified("/" + rel), 1);
    EXPECT_EQ(requests("GET").count("/" + rel), 2u);

    // The service's copy is damaged too: fetched again once, then the run
    // fails naming the file.
    ASSERT_TRUE(e2e::BreakJson(tree_ + "/" + rel));
    server_->ResetCounters();
    o = run();
    EXPECT_EQ(o.status, 1);
    const std::string what = rel.ends_with("checkpoints.json") ? "checkpoint index" : "checkpoint";
    EXPECT_THAT(o.err, HasSubstr("Error: decoding " + what + " " + path + ": "));
    EXPECT_EQ(requests("GET").count("/" + rel), 2u);
    // The service mends its copy: the next run is whole again.
    std::ofstream(tree_ + "/" + rel, std::ios::binary | std::ios::trunc) << whole;
    ASSERT_EQ(run().status, 0);
    EXPECT_EQ(e2e::ReadFile(path), whole);
  }
}

// Bit rot that the record of hashed files cannot see (a byte flipped, the
// record then vouching for the file as it now is): validate --verify finds
// it and names --verify=all; get --verify keeps the file, get --verify=all
// reads every archive and replaces the damaged one with a whole new copy.
TEST_F(GetCran, VerifyAllRepairsDamageTheRecordVouchesFor) {
  ASSERT_EQ(run({"--verify"}).status, 0);
  const SamplePackage& victim = packages_.front();
  const std::string path = packagePath(victim);
  const std::string whole = e2e::ReadFile(path);
  {
    // The modification time put back: the file is older than SHA256SUMS,
    // so validate calls it damaged, not changed since.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f.put(static_cast<char>(whole[100] ^ 0x20));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  {
    const std::string file = dest_ + "/" + std::string(getter::kHashRecordFileName);
    getter::HashRecord record;
    record.SetRoot(dest_);
    record.Load(file);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    record.Put(path, st, victim.checksum);
    ASSERT_TRUE(record.Save(file));
  }

  e2e::Outcome v = e2e::RunBinary(ValidateArgs("cran", {"--verify"}));
  EXPECT_EQ(v.status, 1);
  EXPECT_THAT(v.err, HasSubstr("1 package archive damaged"));
  EXPECT_THAT(v.err, HasSubstr("run 'get cran' again with --verify=all"));

  server_->ResetCounters();
  ASSERT_EQ(run({"--verify"}).status, 0);
  EXPECT_NE(e2e::ReadFile(path), whole);
  EXPECT_EQ(requests("GET").count("/v3/2/packages/" + victim.checksum + ".tar.gz"), 0u);

  const std::uint64_t inode = inodeOf(path);
  e2e::Outcome o = run({"--verify=all"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(e2e::ReadFile(path), whole);
  EXPECT_NE(inodeOf(path), inode);  // a whole new copy renamed over it
  EXPECT_EQ(requests("GET").count("/v3/2/packages/" + victim.checksum + ".tar.gz"), 1u);
  v = e2e::RunBinary(ValidateArgs("cran", {"--verify"}));
  EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(GetCran, NamesFromTheServiceThatAreNoPlainFileNamesAreRefused) {
  // A checkpoint index whose id leads out of the checkpoints directory.
  const std::string index = tree_ + "/v3/2/checkpoints.json";
  {
    auto parsed = metadata::ReadCheckpointIndexFile(index);
    ASSERT_TRUE(parsed.has_value());
    parsed->Checkpoints[1].Id = "../../../escape";
    auto json = parsed->ToJson();
    ASSERT_TRUE(json.has_value());
    std::ofstream(index, std::ios::trunc) << *json;
  }
  e2e::Outcome o = run();
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              HasSubstr("Error: refusing checkpoint id \"../../../escape\" from the sync service"));
  EXPECT_THAT(requests("GET"), Not(::testing::Contains(HasSubstr("escape"))));
  EXPECT_THAT(ListDir(dest_ + "/v3/2/checkpoints"), IsEmpty());
}

TEST_F(GetCran, MajorVersionFromTheServiceMustBeAPlainName) {
  std::ofstream(tree_ + "/v3/version.txt", std::ios::trunc) << "../2\n";
  e2e::Outcome o = run();
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: refusing major version \"../2\" from the sync service"));
  EXPECT_THAT(ListDir(dest_),
              ElementsAre(".vntl-lock", "SHA256SUMS", "bioc",
                          "keldane-pm-offline-downloader-cache.fsizes.cbor",
                          "keldane-pm-offline-downloader-cache.hashes",
                          "keldane-pm-offline-downloader-cache.validators", "pypi", "v3"));
  EXPECT_THAT(ListDir(dest_ + "/v3"), ElementsAre("version.txt"));
}

class GetCranProxy : public GetCran, public ::testing::WithParamInterface<bool> {};

TEST_P(GetCranProxy, EveryRequestGoesThroughTheProxy) {
  if (!e2e::HaveProgram("tinyproxy"))
    GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  e2e::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start(work_.Path(), &error)) << error;
  const bool asURL = GetParam();
  e2e::Outcome o = run({"--outbound-proxy", asURL ? proxy.URL() : proxy.HostPort(),
                        "--include-binaries", "--r-versions", "4.1", "--windows"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto passed = proxy.Requests();
  auto through = [&](const std::string& method, const std::string& path) {
    return std::count(passed.begin(), passed.end(),
                      method + " " + server_->URL() + path + " HTTP/1.1");
  };
  EXPECT_EQ(through("GET", "/v3/version.txt"), 1);
  // The catalogue for the binary checks, and the copy in the destination.
  EXPECT_EQ(through("GET", "/distros/v1/distros.json"), 2);
  EXPECT_EQ(through("GET", "/bindex/manifest-4.1-win.json"), 1);
  for (const auto& rel : sample_.cranPackages) EXPECT_EQ(through("GET", "/" + rel), 1) << rel;
  // Everything the service saw came through the proxy.
  EXPECT_EQ(passed.size(), server_->RequestLog().size());
}

INSTANTIATE_TEST_SUITE_P(URLAndHostPort, GetCranProxy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "URL" : "HostPort"; });

}  // namespace

namespace {

// Every get run leaves a manifest of the destination that coreutils can
// check from the destination root; a run that brought nothing new writes
// the same bytes again.
TEST_F(GetCran, TheManifestIsCheckedBySha256sumAndStableAcrossRuns) {
  if (!e2e::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  e2e::Outcome o = run();
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string manifest = e2e::ReadFile(dest_ + "/SHA256SUMS");
  for (const auto& rel : sample_.cranPackages) EXPECT_THAT(manifest, HasSubstr("  " + rel + "\n"));
  EXPECT_THAT(manifest, HasSubstr("  distros/v1/distros.json\n"));
  EXPECT_THAT(manifest, HasSubstr("  sysreqs/v1/latest.tar.gz\n"));
  e2e::Outcome check =
      e2e::Run("bash", {"-c", "cd '" + dest_ + "' && sha256sum --strict -c SHA256SUMS"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  e2e::Outcome again = run();
  ASSERT_EQ(again.status, 0) << again.err;
  // The rules are fetched anew on every run, with the same content.
  EXPECT_EQ(e2e::ReadFile(dest_ + "/SHA256SUMS"), manifest);
}

// The lower-case hexadecimal SHA-256 digest of `bytes`.
std::string sha256Of(const std::string& bytes) {
  util::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Hex().value();
}

// Changes one byte of the file at `path` in place: same file, same size.
void flipByteInPlace(const std::string& path, std::streamoff at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekg(at);
  const char byte = static_cast<char>(f.get());
  f.seekp(at);
  f.put(static_cast<char>(byte ^ 0x01));
}

// A file of the mirror changed in place (one byte, size kept) is not the
// file the program wrote: the next run fetches it again and the manifest
// lists the good digest, never the damaged one. While the service fails
// for it, the damaged copy stays where it is and the manifest leaves it out.
TEST_F(GetCran, AFileDamagedInPlaceIsFetchedAgainAndNeverListedDamaged) {
  if (!e2e::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  const std::vector<std::string> binaries = {"--include-binaries", "--r-versions", "4.1",
                                             "--linux-distros", "focal"};
  struct Case {
    std::string name;
    std::string rel;  // relative to the destination and to the served tree
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a README", sample_.cranReadmes.front(), {}},
      {"a binary", "bin/4.1-focal/dplyr1_1.0.1.tar.gz", binaries},
      {"a rule", "sysreqs/v1/latest.tar.gz", {}},
      {"the list of systems", "distros/v1/distros.json", {}},
  };
  const std::string home = dest_;
  int n = 0;
  for (const Case& c : cases) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(c.name + (failing ? ", the service failing for it" : ""));
      dest_ = home + "-" + std::to_string(n++);
      auto get = [&] {
        auto args = baseArgs();
        args.insert(args.end(), c.args.begin(), c.args.end());
        return e2e::RunBinary(args, Options());
      };
      auto checked = [&] {
        return e2e::Run("bash", {"-c", "cd '" + dest_ + "' && sha256sum --strict -c SHA256SUMS"});
      };
      ASSERT_EQ(get().status, 0);
      const std::string path = dest_ + "/" + c.rel;
      const std::string good = e2e::ReadFile(tree_ + "/" + c.rel);
      ASSERT_EQ(e2e::ReadFile(path), good);
      const std::string line = sha256Of(good) + "  " + c.rel + "\n";
      ASSERT_THAT(e2e::ReadFile(dest_ + "/SHA256SUMS"), HasSubstr(line));

      flipByteInPlace(path, static_cast<std::streamoff>(good.size() / 2));
      const std::string damaged = e2e::ReadFile(path);
      ASSERT_EQ(damaged.size(), good.size());
      ASSERT_NE(damaged, good);
      if (failing) {
        server_->SetFault("/" + c.rel, {.status = 503});
        e2e::Outcome o = get();
        EXPECT_NE(o.status, 0) << o.err;
        // Kept until a whole new copy can replace it, and not vouched for.
        EXPECT_EQ(e2e::ReadFile(path), damaged);
        const std::string manifest = e2e::ReadFile(dest_ + "/SHA256SUMS");
        EXPECT_THAT(manifest, Not(HasSubstr("  " + c.rel + "\n")));
        EXPECT_THAT(manifest, Not(HasSubstr(sha256Of(damaged))));
        e2e::Outcome check = checked();
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        server_->ClearFaults();
      }
      e2e::Outcome o = get();
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(e2e::ReadFile(path), good);
      const std::string manifest = e2e::ReadFile(dest_ + "/SHA256SUMS");
      EXPECT_THAT(manifest, HasSubstr(line));
      EXPECT_THAT(manifest, Not(HasSubstr(sha256Of(damaged))));
      e2e::Outcome check = checked();
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--verify"}));
      EXPECT_EQ(valid.status, 0) << valid.err;
    }
  }
}

// A mirror without a record of hashed files (an older one, or its record
// lost) is not fetched again: its files are read once and listed as they
// are.
TEST_F(GetCran, FilesWithoutARecordEntryAreHashedOnceAndListed) {
  ASSERT_EQ(run().status, 0);
  const std::string manifest = e2e::ReadFile(dest_ + "/SHA256SUMS");
  ASSERT_TRUE(fs::remove(dest_ + "/keldane-pm-offline-downloader-cache.hashes"));
  server_->ResetCounters();
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(e2e::ReadFile(dest_ + "/SHA256SUMS"), manifest);
  for (const auto& rel : sample_.cranPackages)
    EXPECT_EQ(server_->Requests("GET", "/" + rel), 0) << rel;
  for (const auto& rel : sample_.cranReadmes)
    EXPECT_EQ(server_->Requests("GET", "/" + rel), 0) << rel;
  EXPECT_THAT(e2e::ReadFile(dest_ + "/keldane-pm-offline-downloader-cache.hashes"),
              HasSubstr(" " + sample_.cranReadmes.front() + "\n"));
}

// ---- A run over what an earlier run left ----

// The READMEs and packages that the service's present checkpoint files
// name, below v3/<major>, relative to the root.
struct Named {
  std::set<std::string> readmes;
  std::set<std::string> packages;
};
Named namedByService(const std::string& tree, const std::string& major) {
  Named out;
  const std::string dir = tree + "/v3/" + major;
  auto index = metadata::ReadCheckpointIndexFile(dir + "/checkpoints.json");
  EXPECT_TRUE(index.has_value());
  if (!index) return out;
  for (const auto& entry : index->Checkpoints) {
    auto cp = metadata::ReadCheckpointFile(dir + "/checkpoints/" + entry.Id + ".json");
    EXPECT_TRUE(cp.has_value()) << entry.Id;
    if (!cp) continue;
    for (const auto& a : cp->Actions) {
      const std::string sum = a.Package.Checksum.str();
      out.packages.insert("v3/" + major + "/packages/" + sum + ".tar.gz");
      if (!a.Package.Readme.empty())
        out.readmes.insert("v3/" + major + "/readme/" + sum + "." + a.Package.Readme.str());
    }
  }
  return out;
}

// How the service changed between two runs.
enum class Change { kCheckpointFile, kRange, kMajor };

class GetCranRerun : public GetCran, public ::testing::WithParamInterface<Change> {};

// The requests of a run over a filled destination go out before the version
// file, the index and the checkpoint files have said what they are; when
// those turn out to say something else, the run fetches what they say now.
TEST_P(GetCranRerun, FetchesWhatTheServiceNamesNow) {
  ASSERT_EQ(run().status, 0);
  // Two files to fetch again, so that the run has more than size checks to do.
  fs::remove(packagePath(packages_.front()));
  fs::remove(packagePath(packages_.back()));
  std::string major = "2";
  const std::string dir = tree_ + "/v3/2";
  switch (GetParam()) {
    case Change::kCheckpointFile: {
      // The last checkpoint file, without its first action.
      const std::string path = dir + "/checkpoints/" + sample_.checkpointIds.back() + ".json";
      auto cp = metadata::ReadCheckpointFile(path);
      ASSERT_TRUE(cp.has_value());
      ASSERT_GT(cp->Actions.size(), 1u);
      cp->Actions.erase(cp->Actions.begin());
      auto json = cp->ToJson();
      ASSERT_TRUE(json.has_value());
      std::ofstream(path, std::ios::trunc) << *json;
      break;
    }
    case Change::kRange: {
      // The oldest snapshot left the index.
      auto index = metadata::ReadCheckpointIndexFile(dir + "/checkpoints.json");
      ASSERT_TRUE(index.has_value());
      index->Checkpoints.erase(index->Checkpoints.begin());
      auto json = index->ToJson();
      ASSERT_TRUE(json.has_value());
      std::ofstream(dir + "/checkpoints.json", std::ios::trunc) << *json;
      break;
    }
    case Change::kMajor:
      // The data moved to a new major version; the old one is gone.
      fs::rename(dir, tree_ + "/v3/3");
      std::ofstream(tree_ + "/v3/version.txt", std::ios::trunc) << "3\n";
      major = "3";
      break;
  }
  const Named now = namedByService(tree_, major);
  if (GetParam() == Change::kCheckpointFile) {
    ASSERT_LT(now.packages.size(), sample_.cranPackages.size());
  }

  e2e::Outcome o = run();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(CountLine(now.readmes.size(), now.packages.size())));
  EXPECT_THAT(o.err, HasSubstr("Package downloads complete\n"));
  for (const auto& rel : now.packages)
    EXPECT_EQ(e2e::ReadFile(dest_ + "/" + rel), e2e::ReadFile(tree_ + "/" + rel)) << rel;
  for (const auto& rel : now.readmes) EXPECT_TRUE(fs::exists(dest_ + "/" + rel)) << rel;
  e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--packages"}));
  EXPECT_EQ(valid.status, 0) << valid.err;
}

INSTANTIATE_TEST_SUITE_P(Changes, GetCranRerun,
                         ::testing::Values(Change::kCheckpointFile, Change::kRange, Change::kMajor),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           switch (info.param) {
                             case Change::kCheckpointFile:
                               return "CheckpointFile";
                             case Change::kRange:
                               return "Range";
                             case Change::kMajor:
                               return "Major";
                           }
                           return "Unknown";
                         });

// The service corrects the checksum of one archive in a checkpoint file
// whose length stays the same: the archive it named was damaged, the
// corrected name is that of its real digest. A re-run (plain, or checking
// every archive against its digest) fetches the checkpoint file again, drops
// what it had named ahead from the old one and fetches the corrected archive.
class GetCranCorrected : public GetCran, public ::testing::WithParamInterface<bool> {};

TEST_P(GetCranCorrected, ASameSizeCheckpointChangeBringsTheCorrectedArchive) {
  const SamplePackage p = packages_.back();
  const std::string packages = tree_ + "/v3/2/packages/";
  const std::string checkpoint = tree_ + "/v3/2/checkpoints/" + p.checkpoint + ".json";
  // Published damaged: other bytes of the same length under the old name.
  std::string damaged = e2e::ReadFile(packages + p.checksum + ".tar.gz");
  damaged[0] = static_cast<char>(damaged[0] ^ 0x20);
  std::ofstream(packages + p.checksum + ".tar.gz", std::ios::trunc | std::ios::binary) << damaged;
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(e2e::ReadFile(packagePath(p)), damaged);

  // Corrected: the archive under its real digest, named so by the checkpoint.
  util::Sha256 sha;
  sha.Update(damaged.data(), damaged.size());
  const std::string digest = sha.Hex().value();
  fs::rename(packages + p.checksum + ".tar.gz", packages + digest + ".tar.gz");
  std::string text = e2e::ReadFile(checkpoint);
  const std::size_t before = text.size();
  for (auto at = text.find(p.checksum); at != std::string::npos; at = text.find(p.checksum))
    text.replace(at, p.checksum.size(), digest);
  ASSERT_EQ(text.size(), before);
  std::ofstream(checkpoint, std::ios::trunc | std::ios::binary) << text;

  const std::vector<std::string> args =
      GetParam() ? std::vector<std::string>{"--verify"} : std::vector<std::string>{};
  e2e::Outcome o = run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(e2e::ReadFile(dest_ + "/v3/2/checkpoints/" + p.checkpoint + ".json"), text);
  EXPECT_EQ(e2e::ReadFile(dest_ + "/v3/2/packages/" + digest + ".tar.gz"), damaged);
  EXPECT_EQ(server_->Requests("GET", "/v3/2/packages/" + digest + ".tar.gz"), 1);

  // And the run after it changes nothing: every checkpoint file is answered 304.
  server_->ResetCounters();
  ASSERT_EQ(run(args).status, 0);
  for (const auto& id : sample_.checkpointIds)
    EXPECT_EQ(server_->NotModified("/v3/2/checkpoints/" + id + ".json"), 1) << id;
}

INSTANTIATE_TEST_SUITE_P(Runs, GetCranCorrected, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Verify" : "Plain";
                         });

// Files that a run sent for ahead of the index are whole or absent when the
// index fails; the error is the index's.
TEST_F(GetCran, AFailedIndexEndsARerunWithItsErrorAndNothingPartial) {
  ASSERT_EQ(run().status, 0);
  for (const auto& p : packages_) fs::remove(packagePath(p));
  const std::string index = "/v3/2/checkpoints.json";
  server_->SetFault(index, {.status = 503});
  e2e::Outcome o = run({"--retries", "1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              HasSubstr("Error: Some errors occurred during download: bad status code: 503 "
                        "when getting " +
                        server_->URL() + index + ".\nThis command should be safe to re-run.\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("Snapshot downloads complete")));
  EXPECT_THAT(o.err, Not(HasSubstr("Downloading package files")));
  for (const auto& p : packages_) {
    if (!fs::exists(packagePath(p))) continue;
    EXPECT_EQ(e2e::ReadFile(packagePath(p)),
              e2e::ReadFile(tree_ + "/v3/2/packages/" + p.checksum + ".tar.gz"))
        << p.name;
  }

  server_->ClearFaults();
  ASSERT_EQ(run().status, 0);
  for (const auto& p : packages_) EXPECT_TRUE(fs::exists(packagePath(p))) << p.name;
}

// A run stopped while it waits for the version file, with files it asked
// for ahead of it in flight, leaves them whole or absent; the next run
// completes them.
TEST_F(GetCran, ARerunStoppedBeforeTheVersionFileLeavesNothingPartial) {
  ASSERT_EQ(run().status, 0);
  const SamplePackage& missing = packages_.at(2);
  fs::remove(packagePath(missing));
  const std::string url = "/v3/2/packages/" + missing.checksum + ".tar.gz";
  server_->SetFault("/v3/version.txt", {.delay = std::chrono::seconds(5)});
  server_->SetFault(url, {.chunkDelay = std::chrono::seconds(5)});
  server_->ResetCounters();
  e2e::Process p;
  ASSERT_TRUE(p.StartBinary(baseArgs(), Options()));
  ASSERT_TRUE(e2e::WaitForRequest(*server_, url));
  p.Signal(SIGINT);
  e2e::Outcome o = p.Wait();
  EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
  EXPECT_FALSE(fs::exists(packagePath(missing)));
  EXPECT_THAT(o.err, Not(HasSubstr("Calculating downloads")));

  server_->ClearFaults();
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(e2e::ReadFile(packagePath(missing)), e2e::ReadFile(tree_ + url));
}

}  // namespace
