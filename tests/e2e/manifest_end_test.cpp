// SHA256SUMS agrees with the tree however a get run ends: after success,
// Ctrl-C, a manifest that cannot be written (the run fails and no stale one
// stays), and a kill that no program can handle (validate then tells files
// changed since the manifest from damaged ones). The record of hashed files
// is kept with --cache=false, and the manifest lists what a run wrote
// through a directory link. The built program against the local sync
// service on a generated sample tree.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

class ManifestEnd : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServeSample("manifest-end-e2e", 60, 2, 512, 2048));
    report_ = work_.Path() + "/report.json";
  }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    auto a = GetArgs("cran", server_->URL());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  nlohmann::json readReport() const {
    std::ifstream in(report_);
    return nlohmann::json::parse(in);
  }

  // Every README on the service gets new content of another size; returns
  // the new contents by path.
  std::vector<std::pair<std::string, std::string>> changeReadmes() {
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& rel : sample_.cranReadmes) {
      std::string text = ReadFile(tree_ + "/" + rel) + "\nA line added later.\n";
      std::ofstream(tree_ + "/" + rel, std::ios::binary | std::ios::trunc) << text;
      changed.emplace_back(rel, text);
    }
    return changed;
  }

  // The first `n` package archives are removed from the destination and
  // held back by the service, so that a run is busy with them.
  std::vector<std::string> holdBackArchives(std::size_t n) {
    std::vector<std::string> held(sample_.cranPackages.begin(),
                                  sample_.cranPackages.begin() + static_cast<long>(n));
    for (const auto& rel : held) {
      fs::remove(dest_ + "/" + rel);
      server_->SetFault("/" + rel, {.stallAfterBytes = 100});
    }
    return held;
  }

  // Starts a get run into `p` and waits until it holds every changed
  // README and asks for the first held-back archive.
  void runUntilBusy(e2e::Process& p,
                    const std::vector<std::pair<std::string, std::string>>& readmes,
                    const std::string& held) {
    ASSERT_TRUE(p.StartBinary(args(), Options()));
    ASSERT_TRUE(e2e::WaitForRequest(*server_, "/" + held));
    auto allThere = [&] {
      for (const auto& [rel, text] : readmes) {
        std::error_code ec;
        if (!fs::exists(dest_ + "/" + rel, ec) || ReadFile(dest_ + "/" + rel) != text) return false;
      }
      return true;
    };
    for (int i = 0; i < 3000 && !allThere(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(allThere());
  }

  std::string report_;
};

// Ctrl-C in the middle of the packages: the manifest is written from the
// digests known, so that validate --verify finds only the archives not
// fetched yet missing, nothing damaged.
TEST_F(ManifestEnd, AfterCtrlCTheManifestAgreesWithTheTree) {
  ASSERT_EQ(e2e::RunBinary(args(), Options()).status, 0);
  const auto readmes = changeReadmes();
  ASSERT_FALSE(readmes.empty());
  const auto held = holdBackArchives(2);
  e2e::Process p;
  runUntilBusy(p, readmes, held.front());
  p.Signal(SIGINT);
  e2e::Outcome o = p.Wait();
  ASSERT_EQ(o.status, 128 + SIGINT) << o.err;
  server_->ClearFaults();

  e2e::Outcome v =
      e2e::RunBinary(ValidateArgs("cran", {"--verify", "-v", "--report", report_}), Options());
  EXPECT_EQ(v.status, 1) << v.err;  // the archives held back are missing
  EXPECT_THAT(v.out + v.err, HasSubstr("package archives missing"));
  EXPECT_THAT(v.out + v.err, Not(HasSubstr("damaged")));
  EXPECT_THAT(v.out + v.err, Not(HasSubstr("changed since")));
  const nlohmann::json report = readReport();  // outlives the loop over its problems
  for (const auto& problem : report["problems"])
    EXPECT_NE(problem["kind"], "damaged") << problem.dump();

  // The next run completes the tree, and the manifest with it.
  ASSERT_EQ(e2e::RunBinary(args(), Options()).status, 0);
  e2e::Outcome whole = e2e::RunBinary(ValidateArgs("cran", {"--verify"}), Options());
  EXPECT_EQ(whole.status, 0) << whole.err;
}

// A kill no program can handle leaves the manifest of the run before:
// validate --verify names the files written since as changed, "run get
// again", and a file damaged in place (its time put back) still as damaged.
TEST_F(ManifestEnd, AfterAKillValidateTellsChangedFilesFromDamagedOnes) {
  ASSERT_EQ(e2e::RunBinary(args(), Options()).status, 0);
  const auto readmes = changeReadmes();
  const auto held = holdBackArchives(1);
  e2e::Process p;
  runUntilBusy(p, readmes, held.front());
  p.Signal(SIGKILL);
  ASSERT_EQ(p.Wait().status, 128 + SIGKILL);
  server_->ClearFaults();
  // Damaged after the run (a get run fetches a file changed in place again).
  const std::string rotten = dest_ + "/" + sample_.cranPackages.back();
  {
    struct stat before {};
    ASSERT_EQ(::stat(rotten.c_str(), &before), 0);
    {
      std::fstream f(rotten, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put('#');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, rotten.c_str(), times, 0), 0);
  }

  e2e::Outcome v = e2e::RunBinary(ValidateArgs("cran", {"--verify", "-v"}), Options());
  EXPECT_EQ(v.status, 1);
  const std::string said = v.out + v.err;
  EXPECT_THAT(said, HasSubstr(std::to_string(readmes.size()) +
                              " READMEs changed since SHA256SUMS was written (run get again):"));
  for (const auto& [rel, text] : readmes) EXPECT_THAT(said, HasSubstr("  " + rel + ": expected"));
  EXPECT_THAT(said, HasSubstr("1 package archive damaged:\n  " + sample_.cranPackages.back()));
}

// No room for the manifest (here: a limit on the size of any one file the
// run writes, above every file of the mirror and below the manifest): the
// run fails, says why in its summary, its error and its report, and leaves
// no outdated manifest behind.
TEST_F(ManifestEnd, AManifestThatCannotBeWrittenFailsTheRunAndLeavesNoStaleOne) {
  if (!e2e::HaveProgram("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  ASSERT_EQ(e2e::RunBinary(args(), Options()).status, 0);
  const std::string manifest = dest_ + "/SHA256SUMS";
  const auto manifestSize = static_cast<std::int64_t>(fs::file_size(manifest));
  std::int64_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest_)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().parent_path() == fs::path(dest_)) continue;
    largest = std::max(largest, static_cast<std::int64_t>(e.file_size()));
  }
  ASSERT_LT(largest + 256, manifestSize) << "the sample's manifest is too small for this test";
  changeReadmes();

  std::vector<std::string> limited = {
      "-c",
      "trap '' XFSZ; exec prlimit --fsize=" + std::to_string((largest + manifestSize) / 2) +
          " -- \"$0\" \"$@\"",
      VNTL_BINARY};
  for (const auto& a : args({"--report", report_})) limited.push_back(a);
  e2e::Outcome o = e2e::Run("/bin/sh", limited, Options());
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Error: could not write the manifest SHA256SUMS: "));
  EXPECT_THAT(o.err, HasSubstr("the outdated one was removed"));
  EXPECT_THAT(o.out, HasSubstr("Manifest: could not write the manifest SHA256SUMS: "));
  EXPECT_FALSE(fs::exists(manifest));
  auto doc = readReport();
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_THAT(doc["manifest_error"].get<std::string>(), HasSubstr("could not write the manifest"));
  EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr("could not write the manifest"));

  // Without a manifest the good tree passes; the next run writes it.
  e2e::Outcome v = e2e::RunBinary(ValidateArgs("cran", {"--verify"}), Options());
  EXPECT_EQ(v.status, 0) << v.err;
  ASSERT_EQ(e2e::RunBinary(args(), Options()).status, 0);
  EXPECT_TRUE(fs::exists(manifest));
}

// --cache=false keeps the record of hashed files: a run that changes
// nothing reads no file to write the manifest.
TEST_F(ManifestEnd, WithoutTheSizeCacheANoChangeRunReadsNoArchive) {
  ASSERT_EQ(e2e::RunBinary(args({"--cache=false"}), Options()).status, 0);
  EXPECT_FALSE(fs::exists(dest_ + "/keldane-pm-offline-downloader-cache.fsizes.cbor"));
  EXPECT_TRUE(fs::exists(dest_ + "/keldane-pm-offline-downloader-cache.hashes"));
  const std::string manifest = ReadFile(dest_ + "/SHA256SUMS");
  e2e::Outcome o = e2e::RunBinary(args({"--cache=false", "--report", report_}), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(readReport()["hashed_bytes"], 0);
  EXPECT_EQ(ReadFile(dest_ + "/SHA256SUMS"), manifest);
}

// A packages directory that is a link to another disk: the archives the run
// wrote through it are listed in the manifest.
TEST_F(ManifestEnd, TheManifestListsWhatTheRunWroteThroughADirectoryLink) {
  const std::string store = work_.Path() + "/store/packages";
  fs::create_directories(store);
  fs::create_directories(dest_ + "/v3/2");
  fs::create_directory_symlink(store, dest_ + "/v3/2/packages");
  e2e::Outcome o = e2e::RunBinary(args(), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string manifest = ReadFile(dest_ + "/SHA256SUMS");
  for (const auto& rel : sample_.cranPackages) {
    ASSERT_TRUE(fs::exists(store + "/" + fs::path(rel).filename().string())) << rel;
    EXPECT_THAT(manifest, HasSubstr("  " + rel + "\n"));
  }
  for (const auto& rel : sample_.cranReadmes) EXPECT_THAT(manifest, HasSubstr("  " + rel + "\n"));
}

}  // namespace
