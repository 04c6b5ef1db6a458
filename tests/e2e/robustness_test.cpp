// get cran under hostile conditions: killed mid-run, run with a limit on
// threads, given bad rates. The built program against the local sync
// service on a generated sample tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

using e2e::ReadFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every hidden temporary file below `dir`: the names starting with ".vntl-"
// but the destination's lock, which stays.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".vntl-") && e.path() != fs::path(dir) / ".vntl-lock")
      found.push_back(e.path().string());
  }
  return found;
}

class Robustness : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeWork("robust-e2e"));
    // Readable by an unprivileged user for the thread-limit test.
    ASSERT_EQ(::chmod(work_.Path().c_str(), 0755), 0);
    dest_ = work_.Path() + "/dest";
  }

  void serve(std::int64_t minSize, std::int64_t maxSize, int packages, int checkpoints = 2) {
    tools::SampleTreeOptions o;
    o.packages = packages;
    o.checkpoints = checkpoints;
    o.minSize = minSize;
    o.maxSize = maxSize;
    ASSERT_TRUE(Serve(o));
  }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = GetArgs("cran", server_->URL());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST_F(Robustness, KilledRunsThenAReRunLeaveTheTreeWholeWithoutTemporaries) {
  serve(1536 * 1024, 3 * 1024 * 1024, 6);
  // Slow archives, so that each kill lands in the middle of transfers.
  for (const auto& rel : sample_.cranPackages)
    server_->SetFault("/" + rel, {.chunkDelay = std::chrono::milliseconds(15)});
  // A large part with its validator, under the packages directory.
  const std::string packages = dest_ + "/v3/2/packages";
  auto largePartWithValidator = [&] {
    for (const auto& t : temporaries(dest_)) {
      std::error_code ec;
      if (t.ends_with(".part") && fs::file_size(t, ec) > 1200 * 1024 &&
          fs::exists(t.substr(0, t.size() - 5) + ".meta"))
        return true;
    }
    return false;
  };
  auto bytesBelow = [&](const std::string& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) n += e.file_size(ec);
    return n;
  };
  // The first kill lands early (indexes and checkpoints), the others each
  // in the middle of a large archive, after some progress.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto before = bytesBelow(packages);
    e2e::Process p;
    ASSERT_TRUE(p.StartBinary(args({"--concurrency", "3"})));
    if (round == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      for (int i = 0; i < 2000; ++i) {
        if (bytesBelow(packages) > before + 1024 * 1024 && largePartWithValidator()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait().status, 128 + SIGKILL);
    // Whatever stands under a final name is whole.
    for (const auto& rel : sample_.cranPackages) {
      std::string got = dest_ + "/" + rel;
      if (fs::exists(got)) {
        EXPECT_EQ(ReadFile(got), ReadFile(tree_ + "/" + rel)) << rel;
      }
    }
  }
  // Parts whose validator was kept are resumed by the next run.
  int resumable = 0;
  for (const auto& t : temporaries(dest_)) {
    if (t.ends_with(".part") && fs::exists(t.substr(0, t.size() - 5) + ".meta")) ++resumable;
  }
  server_->ClearFaults();
  server_->ResetCounters();
  e2e::Outcome o = e2e::RunBinary(args());
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& rel : sample_.cranPackages)
    EXPECT_EQ(ReadFile(dest_ + "/" + rel), ReadFile(tree_ + "/" + rel)) << rel;
  for (const auto& rel : sample_.cranReadmes)
    EXPECT_EQ(ReadFile(dest_ + "/" + rel), ReadFile(tree_ + "/" + rel)) << rel;
  EXPECT_THAT(temporaries(dest_), IsEmpty());
  // Partial archives were resumed, not fetched again from their first byte.
  EXPECT_GT(resumable, 0);
  EXPECT_EQ(server_->Stats().partialAnswers, resumable);
  e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--packages"}));
  EXPECT_EQ(valid.status, 0) << valid.err;
}

TEST_F(Robustness, ATightThreadLimitGivesAClearResultNotACrash) {
  serve(100, 1000, 6);
  ASSERT_EQ(::chmod(tree_.c_str(), 0755), 0);
  ASSERT_TRUE(util::MakeDirs(dest_, 0777).has_value());
  ASSERT_EQ(::chmod(dest_.c_str(), 0777), 0);
  // The limit does not bind root: run as an unprivileged user when we are
  // root, from a copy of the program that user can reach (the build may lie
  // in a directory only its owner may enter).
  std::vector<std::string> cmd;
  std::string program = VNTL_BINARY;
  if (::geteuid() == 0) {
    program = work_.Path() + "/vntl-offline-downloader";
    fs::copy_file(VNTL_BINARY, program, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    auto probe = asNobody;
    probe.insert(probe.end(), {program, "--version"});
    if (e2e::Outcome reach = e2e::Run("setpriv", probe); reach.status != 0) {
      GTEST_SKIP() << "an unprivileged user cannot run " << program << " (" << reach.err
                   << "): the temporary directory " << work_.Path()
                   << " lies where only its owner may enter";
    }
    cmd = asNobody;
    cmd.push_back("prlimit");
  }
  cmd.insert(cmd.end(), {"--nproc=1:1", program});
  auto a = args({"--concurrency", "500"});
  cmd.insert(cmd.end(), a.begin(), a.end());
  e2e::RunOptions opts;
  opts.env.push_back({"TMPDIR", dest_});
  // The leak checker of a sanitizer build needs a thread of its own at exit.
  opts.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  e2e::Outcome o = e2e::Run(::geteuid() == 0 ? "setpriv" : "prlimit", cmd, opts);
  EXPECT_EQ(o.status, 0) << o.err;
  for (const auto& rel : sample_.cranPackages) EXPECT_TRUE(fs::exists(dest_ + "/" + rel)) << rel;
}

TEST_F(Robustness, BadRatesAreRefusedBeforeAnyRequest) {
  serve(100, 1000, 2);
  for (std::string rate : {"-5", "fast", "1.5M", "10x", "k"}) {
    for (std::string command : {"cran", "bioconductor"}) {
      SCOPED_TRACE(command + " " + rate);
      auto a = args({"--limit-rate", rate});
      a[1] = command;
      if (command == "bioconductor") a[7] = server_->URL();
      e2e::Outcome o = e2e::RunBinary(a);
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, HasSubstr("Error: invalid value \"" + rate + "\" for --limit-rate"));
    }
  }
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
  e2e::Outcome ok = e2e::RunBinary(args({"--limit-rate", "100M"}));
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(Robustness, CredentialsInTheBaseURLAreNeverShown) {
  for (std::string command : {"cran", "bioconductor"}) {
    SCOPED_TRACE(command);
    e2e::Outcome o =
        e2e::RunBinary({"get", command, "--destination", dest_, "--vntl-version", "2022.07.2",
                        "--base-url", "http://alice:S3cretPassw0rd@127.0.0.1:1", "--retries", "1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("xxxxx:xxxxx@127.0.0.1:1"));
    EXPECT_THAT(o.err + o.out, ::testing::Not(HasSubstr("S3cretPassw0rd")));
    EXPECT_THAT(o.err + o.out, ::testing::Not(HasSubstr("alice")));
  }
}

TEST_F(Robustness, AClosedOutputPipeEndsTheRunInOrder) {
  serve(400 * 1024, 800 * 1024, 6);
  for (const auto& rel : sample_.cranPackages)
    server_->SetFault("/" + rel, {.chunkDelay = std::chrono::milliseconds(10)});
  // Verbose runs write "Completed" lines to standard output after each batch.
  std::string command = "'" + std::string(VNTL_BINARY) + "'";
  for (const auto& a : args({"--verbose", "--concurrency", "3"})) command += " '" + a + "'";
  e2e::Outcome o =
      e2e::Run("bash", {"-c", command + " | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}"});
  EXPECT_EQ(o.status, 128 + SIGPIPE) << o.err;
  for (const auto& rel : sample_.cranPackages) {
    std::string got = dest_ + "/" + rel;
    if (fs::exists(got)) {
      EXPECT_EQ(ReadFile(got), ReadFile(tree_ + "/" + rel)) << rel;
    }
  }
  server_->ClearFaults();
  e2e::Outcome again = e2e::RunBinary(args());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(temporaries(dest_), IsEmpty());
}

TEST_F(Robustness, OutputThatCannotBeWrittenDoesNotStopTheRun) {
  serve(100, 5000, 6);
  struct Case {
    std::string what;
    std::optional<std::string> out, err;
  };
  const std::vector<Case> cases = {
      {"standard error closed", std::nullopt, ""},
      {"standard output closed", "", std::nullopt},
      {"standard output on a full disk", "/dev/full", std::nullopt},
      {"standard error on a full disk", std::nullopt, "/dev/full"},
  };
  const std::string base = dest_;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    dest_ = base + std::to_string(i);
    e2e::RunOptions opts = Options();
    opts.stdoutPath = cases[i].out;
    opts.stderrPath = cases[i].err;
    // Verbose runs write "Completed" lines to standard output.
    e2e::Outcome o = e2e::RunBinary(args({"--verbose"}), opts);
    EXPECT_EQ(o.status, 0) << o.err;
    for (const auto& rel : sample_.cranPackages)
      EXPECT_EQ(ReadFile(dest_ + "/" + rel), ReadFile(tree_ + "/" + rel)) << rel;
    EXPECT_TRUE(fs::exists(dest_ + "/sysreqs/v1/latest.tar.gz"));
    EXPECT_THAT(temporaries(dest_), IsEmpty());
    // No message found its way into a file the run opened.
    EXPECT_EQ(ReadFile(dest_ + "/.vntl-lock"), "");
  }
}

TEST_F(Robustness, AFileThatIsAPipeEndsValidationInsteadOfBlockingIt) {
  serve(100, 1000, 4);
  ASSERT_EQ(e2e::RunBinary(args()).status, 0);
  const std::string distros = dest_ + "/distros/v1/distros.json";
  fs::remove(distros);
  ASSERT_EQ(::mkfifo(distros.c_str(), 0600), 0);
  e2e::Process p;
  ASSERT_TRUE(p.StartBinary(ValidateArgs("cran")));
  e2e::Outcome o = p.Wait();  // blocked for ever before; the test's time limit catches that
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("not a regular file"));
}

TEST_F(Robustness, VerifiedRunsCheckEveryArchiveAgainstItsChecksum) {
  serve(100, 5000, 6);
  const std::string damaged = "/" + sample_.cranPackages.front();
  server_->SetFault(damaged, {.corruptFirst = 1});  // wrong once, then right
  e2e::Outcome o = e2e::RunBinary(args({"--verify"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(server_->Requests("GET", damaged), 2);
  e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--verify"}));
  EXPECT_EQ(valid.status, 0) << valid.err;

  // Always wrong: the run fails, and the archive never stands under its name.
  fs::remove_all(dest_);
  server_->SetFault(damaged, {.corruptFirst = 1000});
  e2e::Outcome failed = e2e::RunBinary(args({"--verify"}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("the SHA-256 digest of the body is"));
  EXPECT_THAT(failed.err, HasSubstr("when getting " + server_->URL() + damaged));
  EXPECT_FALSE(fs::exists(dest_ + damaged));
  // Without --verify nothing is checked.
  fs::remove_all(dest_);
  EXPECT_EQ(e2e::RunBinary(args()).status, 0);

  // The Bioconductor side: archives named after name and version.
  auto bioc = args({"--verify", "--versions", "3.15"});
  bioc[1] = "bioconductor";
  e2e::Outcome b = e2e::RunBinary(bioc);
  EXPECT_EQ(b.status, 0) << b.err;
  e2e::Outcome bvalid = e2e::RunBinary(ValidateArgs("bioconductor", {"--verify"}));
  EXPECT_EQ(bvalid.status, 0) << bvalid.err;

  for (std::string command : {"cran", "bioconductor"}) {
    e2e::Outcome help = e2e::RunBinary({"get", command, "--help"});
    EXPECT_THAT(help.out, HasSubstr("--verify"));
    EXPECT_THAT(help.out, HasSubstr("SHA-256 checksum of its record"));
  }
}

TEST_F(Robustness, AChangedIndexOfTheSameSizeIsFetchedAgain) {
  serve(100, 1000, 8, 4);
  // A rolling window of three snapshots: 01-01..01-03, then 01-02..01-04.
  const std::string indexPath = tree_ + "/v3/2/checkpoints.json";
  auto full = nlohmann::json::parse(ReadFile(indexPath));
  auto window = [&](std::size_t first) {
    auto index = full;
    auto cps = nlohmann::json::array();
    for (std::size_t i = first; i < first + 3; ++i) cps.push_back(full["checkpoints"].at(i));
    index["checkpoints"] = cps;
    std::ofstream(indexPath, std::ios::trunc) << index.dump(2) << "\n";
  };
  window(0);
  auto before = fs::file_size(indexPath);
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache);
    window(0);
    fs::remove_all(dest_);
    e2e::Outcome first = e2e::RunBinary(args({cache ? "--cache=true" : "--cache=false"}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("ending on 2022-01-03"));
    window(1);
    ASSERT_EQ(fs::file_size(indexPath), before);
    e2e::Outcome second = e2e::RunBinary(args({cache ? "--cache=true" : "--cache=false"}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.err, HasSubstr("ending on 2022-01-04"));
    EXPECT_TRUE(fs::exists(dest_ + "/v3/2/checkpoints/2022-01-04.json"));
    // The validators of the copies are kept with the size cache, or not at all.
    EXPECT_EQ(fs::exists(dest_ + "/keldane-pm-offline-downloader-cache.validators"), cache);
  }
}

}  // namespace
