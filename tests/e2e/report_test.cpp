// What a run tells when it ends: the summary on standard output and the
// JSON report of --report, after success, failure and Ctrl-C.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program against the local sync service and compares three accounts of the same
// run: its exit status and printed output, the JSON report it leaves, and what the service logged
// or the sample tree holds. A test builds its command line with args, which adds the report path,
// runs the program to its end and then parses the report. The runs of a test that use args share
// one report path, so values needed for a later comparison must be read before the next run
// replaces them.
class Report : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServeSample("report-e2e", 12, 3, 200, 3000));
    // The report lies in the work directory and not below the destination, because the program
    // refuses an output path inside the destination.
    report_ = work_.Path() + "/report.json";
  }
  // The report flag and its path follow directly after what GetArgs returns, and the extra flags
  // come last. Tests below erase or replace elements by position, so a change of this order, or of
  // the order in GetArgs, breaks them.
  std::vector<std::string> args(const std::string& baseURL, std::vector<std::string> more = {}) {
    auto a = GetArgs("cran", baseURL);
    a.insert(a.end(), {"--report", report_});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  nlohmann::json readReport() {
    std::ifstream in(report_);
    return nlohmann::json::parse(in);  // throws, failing the test, unless valid JSON
  }
  // Sums the sizes in the service's tree, not in the destination, so the expected number doesn't
  // depend on what the program wrote and also serves for a dry run, which has fetched nothing.
  std::int64_t packageBytes() {
    std::int64_t total = 0;
    for (const auto& rel : sample_.cranPackages)
      total += static_cast<std::int64_t>(fs::file_size(tree_ + "/" + rel));
    return total;
  }
  std::string report_;
};

TEST_F(Report, ASuccessfulRunCountsWhatTheServiceSent) {
  // Credentials in a URL never reach the report or the summary.
  std::string url = server_->URL();
  url.insert(url.find("//") + 2, "alice:S3cret@");
  e2e::Outcome o = e2e::RunBinary(args(url), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  auto doc = readReport();
  EXPECT_EQ(doc["command"], "get cran");
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["total"]["bytes"].get<std::int64_t>(), server_->Stats().bodyBytes);
  EXPECT_EQ(doc["total"]["failed"], 0);
  const auto fetched = doc["total"]["fetched"].get<std::int64_t>();
  std::int64_t gets = 0;
  // Only GET lines count as fetches; a request by another method adds 0.
  for (const auto& line : server_->RequestLog()) gets += line.starts_with("GET ") ? 1 : 0;
  EXPECT_EQ(fetched, gets);
  // Without this flag a report that lacks the packages phase would pass, since the loop would then
  // check nothing.
  bool packages = false;
  for (const auto& p : doc["phases"]) {
    if (p["name"] != "packages") continue;
    packages = true;
    EXPECT_EQ(p["fetched"].get<std::size_t>(), sample_.cranPackages.size());
    EXPECT_EQ(p["bytes"].get<std::int64_t>(), packageBytes());
  }
  EXPECT_TRUE(packages);
  // The report and both output streams are joined, so one check covers each place where the
  // password could show up.
  EXPECT_THAT(doc.dump() + o.out + o.err, Not(HasSubstr("S3cret")));
  EXPECT_THAT(o.out, HasSubstr("Summary:"));
  EXPECT_THAT(o.out, HasSubstr(fmt::format("  packages: {} fetched, 0 already current",
                                           sample_.cranPackages.size())));

  // Again: everything is current, nothing is fetched.
  e2e::Outcome again = e2e::RunBinary(args(url), Options());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(fmt::format("  packages: 0 fetched, {} already current",
                                               sample_.cranPackages.size())));
  // --quiet: no summary.
  e2e::Outcome quiet = e2e::RunBinary(args(url, {"--quiet"}), Options());
  EXPECT_THAT(quiet.out, Not(HasSubstr("Summary:")));
}

TEST_F(Report, ARerunReservesTheBatchesThatTheLastRunLeftBehindItsOwn) {
  // The first run reserves the list of systems, the READMEs, the packages,
  // the rules and each pair's binaries once their lists are known; a re-run
  // also reserves the index and the checkpoint files from what the first
  // left, before it has fetched the version file.
  auto reserved = [&](const std::string& phase) {
    auto doc = readReport();
    for (const auto& p : doc["phases"])
      if (p["name"] == phase) return p["reserved_batches"].get<std::int64_t>();
    // ADD_FAILURE records the failure but doesn't leave the lambda, so a value must still be
    // returned; -1 can't equal the 0 or 1 the callers expect.
    ADD_FAILURE() << "no phase " << phase << " in " << doc.dump();
    return std::int64_t{-1};
  };
  e2e::Outcome first = e2e::RunBinary(args(server_->URL()), Options());
  ASSERT_EQ(first.status, 0) << first.err;
  // Kept in a variable because the second run writes its report to the same path.
  const auto firstTotal = readReport()["total"]["reserved_batches"].get<std::int64_t>();
  EXPECT_EQ(reserved("checkpoints"), 0);
  EXPECT_EQ(reserved("READMEs"), 1);
  EXPECT_EQ(reserved("packages"), 1);
  EXPECT_EQ(reserved("rules"), 1);

  e2e::Outcome again = e2e::RunBinary(args(server_->URL()), Options());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(reserved("checkpoints"), 1);
  EXPECT_EQ(reserved("READMEs"), 1);
  EXPECT_EQ(reserved("packages"), 1);
  // Two more batches than the first run: one for the checkpoint files, seen above going from 0 to
  // 1, and one for the index.
  EXPECT_EQ(readReport()["total"]["reserved_batches"].get<std::int64_t>(), firstTotal + 2);
}

TEST_F(Report, AFailedRunNamesEveryFailedPackage) {
  // Needs a sample of at least three packages. The others are still served, so three entries in
  // the report show that the run went on after its first failure.
  std::vector<std::string> refused(sample_.cranPackages.begin(), sample_.cranPackages.begin() + 3);
  for (const auto& rel : refused) server_->SetFault("/" + rel, {.status = 403});
  e2e::Outcome o = e2e::RunBinary(args(server_->URL()), Options());
  ASSERT_EQ(o.status, 1);
  // The error is still the first failure's.
  EXPECT_THAT(o.err, HasSubstr("Error: Some errors occurred during download: bad status code: 403 "
                               "when getting "));
  auto doc = readReport();
  EXPECT_EQ(doc["exit_status"], 1);
  // An ASSERT, since the loop below would pass without checking anything if the list were empty.
  ASSERT_EQ(doc["failures"].size(), 3u);
  for (const auto& f : doc["failures"]) {
    EXPECT_FALSE(f["package"].get<std::string>().empty());
    EXPECT_EQ(f["error"], "bad status code: 403");
    const std::string url = f["url"];
    // The reported URL starts with the service's base URL while the refused paths are relative,
    // hence the comparison of endings.
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [&](const std::string& rel) {
      return url.ends_with(rel);
    })) << url;
    EXPECT_THAT(o.out, HasSubstr(f["package"].get<std::string>() + " (" + url + ")"));
  }
  EXPECT_THAT(o.out, HasSubstr("Failed (3):"));
}

TEST_F(Report, AnInterruptedRunIsReportedToo) {
  const std::string held = "/" + sample_.cranPackages.front();
  // The delay keeps the answer back long enough for the signal to arrive while this package is
  // still being fetched. Waiting for the request first makes sure that the run has got that far.
  server_->SetFault(held, {.delay = std::chrono::seconds(5)});
  e2e::Process p;
  ASSERT_TRUE(p.StartBinary(args(server_->URL(), {"--concurrency", "1"}), Options()));
  ASSERT_TRUE(e2e::WaitForRequest(*server_, held));
  p.Signal(SIGINT);
  e2e::Outcome o = p.Wait();
  // The shell's convention for an end by signal: SIGINT is 2, so the status is 130, and the report
  // must carry the same number.
  EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
  auto doc = readReport();
  EXPECT_EQ(doc["exit_status"], 128 + SIGINT);
  EXPECT_THAT(o.out, HasSubstr("Summary:"));
}

TEST_F(Report, ADryRunTellsWhatARealRunWouldFetch) {
  e2e::Outcome o = e2e::RunBinary(args(server_->URL(), {"--dryrun"}), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  nlohmann::json doc = readReport();
  EXPECT_EQ(doc["dry_run"], true);
  bool packages = false;
  for (const auto& p : doc["plan"]) {
    if (p["name"] != "packages") continue;
    packages = true;
    EXPECT_EQ(p["files"].get<std::size_t>(), sample_.cranPackages.size());
    EXPECT_EQ(p["bytes"].get<std::int64_t>(), packageBytes());
    // No run has filled the destination yet, so all the planned packages are still to be fetched.
    EXPECT_EQ(p["present"], 0);
  }
  EXPECT_TRUE(packages);
  EXPECT_THAT(o.out, HasSubstr("a full run would fetch"));

  // Over a full destination nothing is to fetch: every file counts as
  // present, binaries included.
  const std::vector<std::string> binaries = {"--include-binaries", "--r-versions", "4.1",
                                             "--windows"};
  // Built from GetArgs without a report. The dry run that follows takes the same binary flags, so
  // both runs cover the same files.
  auto real = GetArgs("cran", server_->URL());
  real.insert(real.end(), binaries.begin(), binaries.end());
  ASSERT_EQ(e2e::RunBinary(real, Options()).status, 0);
  auto dry = binaries;
  dry.push_back("--dryrun");
  o = e2e::RunBinary(args(server_->URL(), dry), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  doc = readReport();
  std::set<std::string> planned;
  for (const auto& p : doc["plan"]) {
    planned.insert(p["name"].get<std::string>());
    // Rules out an empty phase, for which the next check would hold trivially as 0 == 0.
    EXPECT_GT(p["files"].get<std::int64_t>(), 0) << p.dump();
    EXPECT_EQ(p["present"], p["files"]) << p.dump();
    EXPECT_EQ(p["fetch"], 0) << p.dump();
  }
  // Comparing the whole set also catches a phase that is missing from the plan or one too many,
  // which the checks inside the loop can't see.
  EXPECT_EQ(planned, (std::set<std::string>{"READMEs", "packages", "binaries"}));
  // The one argument fills both places: with 12 packages the line reads "(12 of 12 already here at
  // the right size)".
  EXPECT_THAT(o.out, HasSubstr(fmt::format(
                         "  packages: 0 files ({0} of {0} already here at the right size)",
                         sample_.cranPackages.size())));
}

TEST_F(Report, AValidateCommandReportsTheProblemItFound) {
  // Nothing was fetched in this test, so validate has no mirror to check and must report that as a
  // single problem with a message.
  e2e::Outcome o = e2e::RunBinary(ValidateArgs("cran", {"--report", report_}), Options());
  EXPECT_EQ(o.status, 1);
  auto doc = readReport();
  EXPECT_EQ(doc["command"], "validate cran");
  ASSERT_EQ(doc["problems"].size(), 1u);
  EXPECT_FALSE(doc["problems"][0]["message"].get<std::string>().empty());
}

TEST_F(Report, CredentialsAreMaskedWhateverFormTheURLHas) {
  // A proxy written host[:port] (no scheme), and passwords holding "/",
  // "#" or a blank, which end a URL's authority in free text.
  const int closed = e2e::FreePort();
  const std::string hostPort = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::vector<std::string> flags;  // after the base URL's place, or in it
    std::string secret;
  };
  // The flags come both as --flag=value and as two separate words, since either form can end up in
  // the output.
  for (const auto& c :
       std::vector<Case>{{{"--outbound-proxy=bob:S3CRET@" + hostPort}, "S3CRET"},
                         {{"--outbound-proxy", "http://bob:PR0XY/PW@" + hostPort}, "PR0XY/PW"},
                         {{"--base-url=http://alice:S3C/RET@" + hostPort}, "S3C/RET"},
                         {{"--base-url", "http://carol:pa#ss w0rd@" + hostPort}, "pa#ss w0rd"}}) {
    auto a = args(server_->URL());
    // Elements 6 and 7 are the base URL flag and its value. They go, so that the case's own base
    // URL is the only one; the report flag behind them stays.
    if (c.flags.front().starts_with("--base-url")) a.erase(a.begin() + 6, a.begin() + 8);
    a.insert(a.end(), c.flags.begin(), c.flags.end());
    e2e::Outcome o = e2e::RunBinary(a, Options());
    EXPECT_EQ(o.status, 1) << c.secret;
    std::ifstream in(report_);
    // Read as plain text and not parsed, so that a password counts wherever in the report it
    // stands.
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // The mask must be there: its presence shows that a URL was reported with the password
    // replaced, not that the URL was merely left out.
    EXPECT_THAT(report, HasSubstr("xxxxx")) << c.secret;
    for (const std::string& shown : {o.out, o.err, report}) {
      EXPECT_THAT(shown, Not(HasSubstr(c.secret))) << shown;
    }
  }
}

TEST_F(Report, OutputsInsideTheDestinationAreRefusedBeforeAnythingRuns) {
  // Fills the destination first, so that there is an archive and a manifest which a wrongly
  // accepted output path would overwrite.
  ASSERT_EQ(e2e::RunBinary(GetArgs("cran", server_->URL()), Options()).status, 0);
  const std::string archive = dest_ + "/" + sample_.cranPackages.front();
  ASSERT_TRUE(fs::exists(archive)) << archive;
  const std::string manifest = dest_ + "/SHA256SUMS";
  std::ifstream before(manifest);
  const std::string manifestText((std::istreambuf_iterator<char>(before)),
                                 std::istreambuf_iterator<char>());
  const auto archiveSize = fs::file_size(archive);
  // The destination reached through a link is the destination too.
  fs::create_directory_symlink(dest_, work_.Path() + "/via-link");
  // Taken after the filling run; the last check of this test compares against it, so it covers
  // both the refused runs and the one with the unwritable report.
  const auto requests = server_->RequestLog().size();
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  for (const auto& c : std::vector<Case>{
           {ValidateArgs("cran", {"--report", archive}), "--report"},
           {ValidateArgs("cran", {"--verify", "--missing-list", manifest}), "--missing-list"},
           {ValidateArgs("cran", {"--report", work_.Path() + "/via-link/report.json"}), "--report"},
           {args(server_->URL()), "--report"}}) {
    auto a = c.args;
    if (a[0] == "get") {
      // Erasing to the end drops the flag together with its path, as args puts them last when it
      // gets no extra flags. The manifest then takes the place of the report path.
      a.erase(std::find(a.begin(), a.end(), "--report"), a.end());
      a.insert(a.end(), {"--report", manifest});
    }
    e2e::Outcome o = e2e::RunBinary(a, Options());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Error: " + c.flag + " "));
    EXPECT_THAT(o.err, HasSubstr("lies inside the destination"));
  }
  EXPECT_EQ(fs::file_size(archive), archiveSize);
  std::ifstream after(manifest);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()),
            manifestText);
  // A report written through the link would have appeared here.
  EXPECT_FALSE(fs::exists(dest_ + "/report.json"));
  // A report that could not be written is found before the first request.
  auto unwritable = GetArgs("cran", server_->URL());
  unwritable.insert(unwritable.end(), {"--report", work_.Path() + "/no-such-dir/report.json"});
  e2e::Outcome o = e2e::RunBinary(unwritable, Options());
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err,
              HasSubstr("Error: cannot write the report " + work_.Path() +
                        "/no-such-dir/report.json: access " + work_.Path() + "/no-such-dir"));
  EXPECT_EQ(server_->RequestLog().size(), requests);
}

TEST_F(Report, AVersionThisProgramCannotServeLeavesNoDestinationBehind) {
  for (const std::string command : {"cran", "bioconductor"}) {
    auto a = GetArgs(command, server_->URL());
    // Element 5 of what GetArgs returns is the value of the version flag.
    a[5] = "9999.12.1";  // newer than this program
    e2e::Outcome o = e2e::RunBinary(a, Options());
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("is newer than this utility")) << o.err;
    // Holds only while no run in this test has succeeded, so it is checked after each command.
    EXPECT_FALSE(fs::exists(dest_)) << command;
  }
  // The version is refused before anything is asked of the service, for both commands.
  EXPECT_TRUE(server_->RequestLog().empty());
}

}  // namespace
