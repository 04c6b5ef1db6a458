#include "cmd/run/run_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunReport, CredentialsOfEveryURLAreMasked) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"http://alice:secret@host:8080/x", "http://xxxxx@host:8080/x"},
           {"--outbound-proxy=http://bob@proxy", "--outbound-proxy=http://xxxxx@proxy"},
           {"https://host/a@b", "https://host/a@b"},
           {"plain", "plain"},
           {"a http://u:p@h b https://v:q@i/", "a http://xxxxx@h b https://xxxxx@i/"}}) {
    EXPECT_EQ(MaskCredentials(c.in), c.out) << c.in;
  }
}

RunReport failedRun(int failures) {
  RunReport r;
  r.command = "get cran";
  auto& phase = r.record.Phase("packages");
  phase.files = 30;
  phase.fetched = 30 - failures;
  phase.failed = failures;
  phase.bytes = 3 * 1024 * 1024;
  phase.seconds = 2;
  for (int i = 0; i < failures; ++i) {
    r.record.failures.push_back({.url = "http://u:p@h/p/" + std::to_string(i) + ".tar.gz",
                                 .path = "/d/p/" + std::to_string(i) + ".tar.gz",
                                 .label = "pkg" + std::to_string(i) + " 1.0",
                                 .attempts = 3,
                                 .error = "bad status code: 403"});
  }
  return r;
}

TEST(RunReport, SummaryNamesTwentyFailuresThenCountsTheRest) {
  std::ostringstream out;
  PrintSummary(out, failedRun(25));
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("packages: 5 fetched, 0 already current, 25 failed; 3.0 MiB in 2.0s, "
                              "1.5 MiB/s"));
  EXPECT_THAT(text, HasSubstr("Failed (25):"));
  EXPECT_THAT(text, HasSubstr("pkg19 1.0 (http://xxxxx@h/p/19.tar.gz): bad status code: 403"));
  EXPECT_THAT(text, Not(HasSubstr("pkg20 1.0")));
  EXPECT_THAT(text, HasSubstr("and 5 more"));

  // Files a run that gave up never started are counted apart.
  RunReport gaveUp = failedRun(2);
  gaveUp.record.Phase("packages").notTried = 7;
  std::ostringstream early;
  PrintSummary(early, gaveUp);
  EXPECT_THAT(early.str(), HasSubstr("28 fetched, 0 already current, 2 failed, 7 not tried; "));

  // A run that handed the engine nothing says nothing.
  std::ostringstream none;
  PrintSummary(none, RunReport{});
  EXPECT_EQ(none.str(), "");
}

TEST(RunReport, JSONCarriesEveryDocumentedField) {
  RunReport r = failedRun(2);
  r.args = {"get", "cran", "--base-url", MaskCredentials("http://a:b@h")};
  r.exitStatus = 1;
  r.error = "Some errors occurred during download: x when getting http://u:p@h/x.";
  r.problems.push_back({"package", "missing"});
  auto doc = nlohmann::json::parse(ReportJSON(r));
  for (const char* field : {"program", "version", "command", "args", "start", "end", "exit_status",
                            "error", "dry_run", "phases", "total", "failures", "plan", "problems"})
    EXPECT_TRUE(doc.contains(field)) << field;
  EXPECT_EQ(doc["command"], "get cran");
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_EQ(doc["args"][3], "http://xxxxx@h");
  EXPECT_THAT(doc["error"].get<std::string>(), Not(HasSubstr("u:p")));
  ASSERT_EQ(doc["failures"].size(), 2u);
  EXPECT_EQ(doc["failures"][0]["package"], "pkg0 1.0");
  EXPECT_EQ(doc["failures"][0]["attempts"], 3);
  EXPECT_EQ(doc["failures"][0]["url"], "http://xxxxx@h/p/0.tar.gz");
  EXPECT_EQ(doc["phases"][0]["failed"], 2);
  EXPECT_EQ(doc["phases"][0]["not_tried"], 0);
  EXPECT_EQ(doc["total"]["bytes"], 3 * 1024 * 1024);
  EXPECT_EQ(doc["problems"][0]["kind"], "package");
}

}  // namespace
}  // namespace cmd
