// What the engine tells of a run: its record by phase, every failed item,
// the bytes for the display, and its notes on retries and resumes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "getter/cached_downloader.h"

namespace getter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tools::Fault;

class Record : public ServedTree {
 protected:
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  std::vector<std::string> notes_;
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
};

TEST_F(Record, EveryFailedItemIsKeptWithItsPackageWhileTheFirstStaysTheError) {
  DownloadSlice batch;
  for (int i = 0; i < 10; ++i) {
    std::string rel = "/p/" + std::to_string(i) + ".tar.gz";
    if (i % 3 != 1) Serve(rel, 1000 + static_cast<std::size_t>(i));  // 1, 4, 7 are missing
    batch.push_back(
        {.URL = URL(rel), .Size = 1000 + i, .Label = "pkg" + std::to_string(i) + " 1.0"});
  }
  dl_->SetPhase("packages");
  auto st = dl_->Download(batch, dest_.Path(), 3, 2, false);
  ASSERT_FALSE(st);
  const RunRecord& record = dl_->Record();
  ASSERT_EQ(record.failures.size(), 3u);
  EXPECT_EQ(st.error().Cause()->Message(),
            "bad status code: 404 when getting " + record.failures.front().url);
  std::vector<std::string> failed;
  for (const auto& f : record.failures) {
    failed.push_back(f.label);
    EXPECT_EQ(f.attempts, 1);  // a 404 is final: no second attempt
    EXPECT_EQ(f.error, "bad status code: 404");
    EXPECT_EQ(f.path, Dest(f.url.substr(f.url.rfind('/') + 1)));
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_THAT(failed, ElementsAre("pkg1 1.0", "pkg4 1.0", "pkg7 1.0"));
  ASSERT_EQ(record.phases.size(), 1u);
  const PhaseTally& p = record.phases[0];
  EXPECT_EQ(p.name, "packages");
  EXPECT_EQ(p.files, 10);
  EXPECT_EQ(p.fetched, 7);
  EXPECT_EQ(p.failed, 3);
  EXPECT_EQ(p.retried, 0);
}

// The bytes the record and the display count are the bytes the service sent,
// also when transfers break and resume; a second run finds everything current.
TEST_F(Record, BytesAndFilesMatchWhatTheServiceSent) {
  DownloadSlice batch;
  std::int64_t size = 0;
  for (std::size_t n : {10u, 70000u, 300000u}) {
    std::string rel = "/b/" + std::to_string(n);
    Serve(rel, n);
    size += static_cast<std::int64_t>(n);
    batch.push_back({.URL = URL(rel), .Size = static_cast<std::int64_t>(n)});
  }
  server_->SetFault("/b/300000", Fault{.dropAfterBytes = 100000});
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 2, 3, false));
  const PhaseTally first = dl_->Record().Total();
  EXPECT_EQ(first.name, "total");
  EXPECT_EQ(first.fetched, 3);
  EXPECT_EQ(first.bytes, server_->Stats().bodyBytes);
  EXPECT_EQ(first.bytes, size);
  EXPECT_EQ(first.resumed, 2);
  EXPECT_EQ(dl_->Bytes().received, size);
  EXPECT_EQ(dl_->Bytes().expected, size);
  EXPECT_FALSE(dl_->Bytes().growing);

  server_->ClearFaults();
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 2, 3, false));
  const PhaseTally both = dl_->Record().Total();
  EXPECT_EQ(both.current, 3);
  EXPECT_EQ(both.bytes, size);
  // Nothing is left to fetch: the display expects no bytes.
  EXPECT_EQ(dl_->Bytes().expected, 0);
  ASSERT_EQ(dl_->Record().phases.size(), 1u);
  EXPECT_EQ(dl_->Record().phases[0].name, kIndexPhase);
}

// Without -v one line tells that a batch is retrying; with -v every retry
// and every resumed transfer has its line.
TEST_F(Record, RetriesAndResumesAreTold) {
  Serve("/a", 300000);
  Serve("/b", 50);
  DownloadSlice batch{{.URL = URL("/a"), .Label = "a 1.0"}, {URL("/b")}};
  struct Case {
    bool verbose;
    bool quiet;
    std::vector<std::string> want;  // a substring of each line, in order
  };
  for (const auto& c : std::vector<Case>{
           {false, false, {"Retrying a 1.0 at once after: Get"}},
           {false, true, {}},
           {true,
            false,
            {"Retrying a 1.0 at once: attempt 1 failed after new bytes arrived (not counted "
             "against the 5 tries): Get",
             "Resuming a 1.0 at byte 100000",
             "Retrying a 1.0 at once: attempt 2 failed after new bytes arrived",
             "Resuming a 1.0 at byte 200000",
             "Retrying " + URL("/b") + " in 0.2s: attempt 1 of 5 failed: bad status code: 500",
             "Retrying " + URL("/b") + " in 0.4s: attempt 2 of 5 failed: bad status code: 500"}}}) {
    SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << " quiet " << c.quiet);
    std::vector<std::string> lines;
    dl_->SetNotes([&](std::string_view line) { lines.emplace_back(line); }, c.verbose, c.quiet);
    server_->SetFault("/a", Fault{.dropAfterBytes = 100000});
    server_->SetFault("/b", Fault{.failFirst = 2});
    server_->ResetCounters();
    auto fresh = util::TempDir::Create("record");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(dl_->Download(batch, fresh->Path(), 1, 5, false));
    // Items wait for their next attempt side by side: their lines mix.
    EXPECT_EQ(lines.size(), c.want.size()) << ::testing::PrintToString(lines);
    for (const auto& want : c.want) {
      EXPECT_TRUE(
          std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(want) != std::string::npos; }))
          << want << " in " << ::testing::PrintToString(lines);
    }
  }
}

// Each attempt is told of once, under its own number: an attempt that
// brought new bytes is retried at once, and the next one, failing without
// any, waits; the two are attempts 1 and 2.
TEST_F(Record, EachAttemptIsToldOfOnce) {
  Serve("/c", 300000);
  server_->SetFault("/c", Fault{.dropAfterBytes = 100000});
  std::vector<std::string> lines, retries;
  dl_->SetNotes(
      [&](std::string_view line) {
        lines.emplace_back(line);
        if (!line.starts_with("Retrying")) return;
        retries.emplace_back(line);
        // The second attempt breaks before its first byte; the third
        // resumes and completes.
        if (retries.size() == 1) server_->SetFault("/c", Fault{.dropAfterBytes = 0});
        if (retries.size() == 2) server_->ClearFaults();
      },
      true, false);
  ASSERT_TRUE(dl_->Download({{.URL = URL("/c"), .Label = "c 1.0"}}, dest_.Path(), 1, 5, false));
  EXPECT_EQ(server_->Requests("GET", "/c"), 3);
  ASSERT_EQ(retries.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(retries[0], ::testing::StartsWith(
                              "Retrying c 1.0 at once: attempt 1 failed after new bytes arrived"));
  EXPECT_THAT(retries[1],
              ::testing::StartsWith("Retrying c 1.0 in 0.2s: attempt 2 failed (1 of 5 tries "
                                    "without new bytes): Get"));
}

}  // namespace
}  // namespace getter::testing
