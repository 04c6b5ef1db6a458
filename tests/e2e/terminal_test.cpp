// What a person sees on a terminal: the program runs in a pseudo-terminal
// (script(1)), and the screen's lines are rebuilt from what it wrote, with
// carriage returns and line erases applied. Every heading and every retry
// note must stand on a line of its own, in order, never overwritten by the
// progress bar nor glued to it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/sample_service.h"
#include "sync_server.h"

namespace {

using ::testing::HasSubstr;

// The lines a terminal shows after `typescript` was written to it.
std::vector<std::string> screenLines(const std::string& typescript) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < typescript.size(); ++i) {
    const char c = typescript[i];
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      cursor = 0;
    } else if (c == '\r') {
      cursor = 0;
    } else if (c == '\x1b' && typescript.compare(i, 3, "\x1b[K") == 0) {
      line.resize(cursor);
      i += 2;
    } else {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line.push_back(c);
      }
      ++cursor;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += " '";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
  }
  return out;
}

class Terminal : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    if (!e2e::HaveProgram("script")) GTEST_SKIP() << "script(1) is not installed";
    ASSERT_TRUE(ServeSample("terminal-e2e", 30, 3, 200, 3000));
  }
};

TEST(TerminalScreen, CarriageReturnsAndErasesAreApplied) {
  EXPECT_EQ(screenLines("a\r\nbar 1\rbar 22\x1b[K\r\x1b[Knote\nbar 22\x1b[K\r\n"),
            (std::vector<std::string>{"a", "note", "bar 22"}));
}

TEST_F(Terminal, HeadingsAndRetryNotesStandOnLinesOfTheirOwn) {
  // One package needs a second attempt: its note comes while a bar shows.
  const std::string flaky = sample_.cranPackages[sample_.cranPackages.size() / 2];
  server_->SetFault("/" + flaky, {.failFirst = 1});
  std::vector<std::string> args = {VNTL_BINARY};
  const auto get = GetArgs("cran", server_->URL());
  args.insert(args.end(), get.begin(), get.end());
  e2e::Outcome o =
      e2e::Run("script", {"-q", "-e", "-c", quoted(args).substr(1), "/dev/null"}, Options());
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto lines = screenLines(o.out);
  std::vector<std::string> headings;
  int retries = 0;
  for (const std::string& line : lines) {
    // Nothing is glued to a bar or a message.
    if (line.find("Downloading") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("Downloading")) << line;
      headings.push_back(line);
    }
    if (line.find("Retrying ") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("Retrying ")) << line;
      ++retries;
    }
  }
  EXPECT_EQ(retries, 1) << o.out;
  EXPECT_THAT(headings, ::testing::ElementsAre(
                            ::testing::StartsWith("Downloading snapshots starting on "),
                            "Downloading the list of supported operating systems and R version",
                            "Downloading readme files", "Downloading package files",
                            "Downloading system requirement files"))
      << o.out;
  // Each phase's bar ends on a line of its own below its heading, under
  // the notes printed while it ran.
  for (const char* heading : {"Downloading readme files", "Downloading package files"}) {
    auto at = std::find(lines.begin(), lines.end(), heading);
    ASSERT_NE(at, lines.end());
    do {
      ++at;
    } while (at != lines.end() && at->starts_with("Retrying "));
    ASSERT_NE(at, lines.end());
    EXPECT_THAT(*at, HasSubstr("100%")) << *at;
  }
}

}  // namespace
