// The command lines of the README's quick start work as written: each runs
// against the local sync service with only the destination, the base URL,
// the proxy and the report's path replaced, so the README cannot drift from
// the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/sample_service.h"
#include "sync_server.h"

namespace {

std::string readmeQuickStart() {
  std::ifstream in(std::string(VNTL_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto start = all.find("\n## Quick start");
  if (start == std::string::npos) return "";
  const auto end = all.find("\n## ", start + 1);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The program's command lines in the code blocks of `section`, each with
// its continuation lines joined.
std::vector<std::string> commandLines(const std::string& section) {
  std::vector<std::string> out;
  std::istringstream lines(section);
  std::string line;
  std::string pending;
  bool inCode = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      inCode = !inCode;
      continue;
    }
    if (!inCode) continue;
    pending += line;
    if (!pending.empty() && pending.back() == '\\') {
      pending.pop_back();
      continue;
    }
    if (pending.find("vntl-offline-downloader ") != std::string::npos) out.push_back(pending);
    pending.clear();
  }
  return out;
}

class Readme : public e2e::SampleServiceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(ServeSample("readme-e2e", 12, 3, 200, 3000)); }
};

TEST_F(Readme, QuickStartCommandLinesWorkAsWritten) {
  const auto commands = commandLines(readmeQuickStart());
  ASSERT_GE(commands.size(), 5u) << "the README's quick start has lost its command lines";
  e2e::Tinyproxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start(work_.Path(), &error)) << error;
  for (const std::string& line : commands) {
    SCOPED_TRACE(line);
    std::istringstream words(line);
    std::vector<std::string> before;
    std::vector<std::string> args;
    bool program = false;
    bool baseURL = false;
    for (std::string w; words >> w;) {
      if (!program) {
        if (w == "vntl-offline-downloader") {
          program = true;
        } else {
          before.push_back(w);  // a cron schedule, a wrapper, variables
        }
        continue;
      }
      if (w.starts_with("--destination=")) w = "--destination=" + dest_;
      if (w.starts_with("--base-url=")) {
        w = "--base-url=" + server_->URL();
        baseURL = true;
      }
      if (w.starts_with("--outbound-proxy=")) w = "--outbound-proxy=" + proxy.URL();
      if (w.starts_with("--report=")) w = "--report=" + work_.Path() + "/report.json";
      args.push_back(w);
    }
    if (!baseURL) args.push_back("--base-url=" + server_->URL());
    e2e::RunOptions options = Options();
    for (const std::string& w : before) {
      if (auto eq = w.find('='); eq != std::string::npos && w.find('/') > eq)
        options.env.push_back({w.substr(0, eq), w.substr(eq + 1)});
    }
    e2e::Outcome o = e2e::RunBinary(args, options);
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

}  // namespace
