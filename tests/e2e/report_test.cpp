// What a run tells when it ends: the summary on standard output and the
// JSON report of --report, after success, failure and Ctrl-C.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

class Report : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServeSample("report-e2e", 12, 3, 200, 3000));
    report_ = work_.Path() + "/report.json";
  }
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
  for (const auto& line : server_->RequestLog()) gets += line.starts_with("GET ") ? 1 : 0;
  EXPECT_EQ(fetched, gets);
  bool packages = false;
  for (const auto& p : doc["phases"]) {
    if (p["name"] != "packages") continue;
    packages = true;
    EXPECT_EQ(p["fetched"].get<std::size_t>(), sample_.cranPackages.size());
    EXPECT_EQ(p["bytes"].get<std::int64_t>(), packageBytes());
  }
  EXPECT_TRUE(packages);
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

TEST_F(Report, AFailedRunNamesEveryFailedPackage) {
  std::vector<std::string> refused(sample_.cranPackages.begin(), sample_.cranPackages.begin() + 3);
  for (const auto& rel : refused) server_->SetFault("/" + rel, {.status = 403});
  e2e::Outcome o = e2e::RunBinary(args(server_->URL()), Options());
  ASSERT_EQ(o.status, 1);
  // The error is still the first failure's.
  EXPECT_THAT(o.err, HasSubstr("Error: Some errors occurred during download: bad status code: 403 "
                               "when getting "));
  auto doc = readReport();
  EXPECT_EQ(doc["exit_status"], 1);
  ASSERT_EQ(doc["failures"].size(), 3u);
  for (const auto& f : doc["failures"]) {
    EXPECT_FALSE(f["package"].get<std::string>().empty());
    EXPECT_EQ(f["error"], "bad status code: 403");
    const std::string url = f["url"];
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(),
                            [&](const std::string& rel) { return url.ends_with(rel); }))
        << url;
    EXPECT_THAT(o.out, HasSubstr(f["package"].get<std::string>() + " (" + url + ")"));
  }
  EXPECT_THAT(o.out, HasSubstr("Failed (3):"));
}

TEST_F(Report, AnInterruptedRunIsReportedToo) {
  const std::string held = "/" + sample_.cranPackages.front();
  server_->SetFault(held, {.delay = std::chrono::seconds(5)});
  e2e::Process p;
  ASSERT_TRUE(p.StartBinary(args(server_->URL(), {"--concurrency", "1"}), Options()));
  ASSERT_TRUE(e2e::WaitForRequest(*server_, held));
  p.Signal(SIGINT);
  e2e::Outcome o = p.Wait();
  EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
  auto doc = readReport();
  EXPECT_EQ(doc["exit_status"], 128 + SIGINT);
  EXPECT_THAT(o.out, HasSubstr("Summary:"));
}

TEST_F(Report, ADryRunTellsWhatARealRunWouldFetch) {
  e2e::Outcome o = e2e::RunBinary(args(server_->URL(), {"--dryrun"}), Options());
  ASSERT_EQ(o.status, 0) << o.err;
  auto doc = readReport();
  EXPECT_EQ(doc["dry_run"], true);
  bool packages = false;
  for (const auto& p : doc["plan"]) {
    if (p["name"] != "packages") continue;
    packages = true;
    EXPECT_EQ(p["files"].get<std::size_t>(), sample_.cranPackages.size());
    EXPECT_EQ(p["bytes"].get<std::int64_t>(), packageBytes());
    EXPECT_EQ(p["present"], 0);
  }
  EXPECT_TRUE(packages);
  EXPECT_THAT(o.out, HasSubstr("a full run would fetch"));
}

TEST_F(Report, AValidateCommandReportsTheProblemItFound) {
  e2e::Outcome o = e2e::RunBinary(ValidateArgs("cran", {"--report", report_}), Options());
  EXPECT_EQ(o.status, 1);
  auto doc = readReport();
  EXPECT_EQ(doc["command"], "validate cran");
  ASSERT_EQ(doc["problems"].size(), 1u);
  EXPECT_FALSE(doc["problems"][0]["message"].get<std::string>().empty());
}

}  // namespace
