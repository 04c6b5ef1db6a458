#include "getter/sysreqs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "getter/cached_downloader.h"

namespace getter::testing {
namespace {

class Sysreqs : public ServedTree {
 protected:
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  // Publishes the three rule files of `version` with contents marked by `seed`.
  void Publish(const std::string& version, char seed) {
    for (auto rule : sysreqsRules) Serve("/sysreqs/" + version + "/" + std::string(rule), 30, seed);
  }
  util::Status Run(const std::string& version, bool quiet = false) {
    auto sd = NewSysreqsDownloader(printer_, dl_, false, quiet, 2, progressBarFunc{});
    return sd->DownloadSysreqs(server_->URL(), dest_.Path(), version);
  }
  std::string Local(const std::string& version, std::string_view rule,
                    std::string_view suffix = "") {
    return dest_.Path() + "/sysreqs/" + version + "/" + std::string(rule) + std::string(suffix);
  }

  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
  Lines printer_;
};

TEST_F(Sysreqs, FirstRunFetchesAllThreeWithoutBackups) {
  Publish("v1", 'a');
  ASSERT_TRUE(Run("v1"));
  for (auto rule : sysreqsRules) {
    EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'a'));
    EXPECT_FALSE(Exists(Local("v1", rule, ".backup")));
  }
  EXPECT_EQ(printer_.lines, (std::vector<std::string>{"Downloading system requirement files",
                                                      "System requirements downloads complete"}));
  // Fetched one after the other, in table order.
  EXPECT_EQ(server_->RequestLog(),
            (std::vector<std::string>{"GET /sysreqs/v1/latest.tar.gz",
                                      "GET /sysreqs/v1/latest_checksum.txt",
                                      "GET /sysreqs/v1/latest_git_sha.txt"}));
}

TEST_F(Sysreqs, SecondRunKeepsPreviousCopiesAsBackups) {
  Publish("v1", 'a');
  ASSERT_TRUE(Run("v1"));
  Publish("v1", 'b');
  ASSERT_TRUE(Run("v1", true));
  for (auto rule : sysreqsRules) {
    EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'b'));
    EXPECT_EQ(ReadFile(Local("v1", rule, ".backup")), Content(30, 'a'));
  }
  EXPECT_EQ(printer_.lines.size(), 2u);  // the quiet run printed nothing
}

// Rules that come back unchanged stay as they are (same files), one that
// changed replaces its copy; the backups are made either way.
TEST_F(Sysreqs, AnUnchangedRuleStaysAsItIs) {
  Publish("v1", 'a');
  ASSERT_TRUE(Run("v1"));
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // The second run makes the backups; a third with nothing new keeps them.
  ASSERT_TRUE(Run("v1", true));
  std::vector<ino_t> before;
  std::vector<ino_t> backups;
  for (auto rule : sysreqsRules) {
    before.push_back(inode(Local("v1", rule)));
    backups.push_back(inode(Local("v1", rule, ".backup")));
  }
  const std::string changed = std::string(sysreqsRules[1]);
  Serve("/sysreqs/v1/" + changed, 30, 'b');
  // The staging directory, which the run removes, is not flushed as a whole.
  const auto flushes = dl_->Flushes();
  ASSERT_TRUE(Run("v1", true));
  EXPECT_EQ(dl_->Flushes(), flushes);
  for (std::size_t i = 0; i < sysreqsRules.size(); ++i) {
    const bool isChanged = sysreqsRules[i] == changed;
    EXPECT_EQ(ReadFile(Local("v1", sysreqsRules[i])), Content(30, isChanged ? 'b' : 'a'));
    EXPECT_EQ(ReadFile(Local("v1", sysreqsRules[i], ".backup")), Content(30, 'a'));
    EXPECT_EQ(inode(Local("v1", sysreqsRules[i])) == before[i], !isChanged) << sysreqsRules[i];
    EXPECT_EQ(inode(Local("v1", sysreqsRules[i], ".backup")), backups[i]) << sysreqsRules[i];
  }
  // A changed rule's backup is copied anew.
  ASSERT_TRUE(Run("v1", true));
  EXPECT_EQ(ReadFile(Local("v1", changed, ".backup")), Content(30, 'b'));
}

// With the store of validators (beside the size cache), each run (a new
// engine) asks for the rules with the validators of those in place: rules
// that have not changed are answered 304 and stay as they are, one
// republished at the same size replaces its copy.
TEST_F(Sysreqs, UnchangedRulesAreAnswered304AndStay) {
  auto run = [&] {
    dl_ = NewCachedDownloader(NewHttpClient());
    dl_->SetCacheDir(dest_.Path());
    server_->ResetCounters();
    return Run("v1", true);
  };
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  Publish("v1", 'a');
  ASSERT_TRUE(run());
  std::vector<ino_t> before;
  for (auto rule : sysreqsRules) before.push_back(inode(Local("v1", rule)));

  ASSERT_TRUE(run());
  EXPECT_EQ(server_->Stats().notModified, 3);
  EXPECT_EQ(dl_->Record().Total().bytes, 0);
  for (std::size_t i = 0; i < sysreqsRules.size(); ++i) {
    EXPECT_EQ(inode(Local("v1", sysreqsRules[i])), before[i]) << sysreqsRules[i];
    EXPECT_EQ(ReadFile(Local("v1", sysreqsRules[i])), Content(30, 'a'));
  }

  const std::string changed = std::string(sysreqsRules[1]);
  Serve("/sysreqs/v1/" + changed, 30, 'b');
  ASSERT_TRUE(run());
  for (std::size_t i = 0; i < sysreqsRules.size(); ++i) {
    const bool isChanged = sysreqsRules[i] == changed;
    const std::string rel = "/sysreqs/v1/" + std::string(sysreqsRules[i]);
    EXPECT_EQ(server_->NotModified(rel), isChanged ? 0 : 1) << rel;
    EXPECT_EQ(ReadFile(Local("v1", sysreqsRules[i])), Content(30, isChanged ? 'b' : 'a'));
  }
  EXPECT_EQ(ReadFile(Local("v1", changed, ".backup")), Content(30, 'a'));
  // The placed rule's validator is the one sent next.
  ASSERT_TRUE(run());
  EXPECT_EQ(server_->Stats().notModified, 3);
}

TEST_F(Sysreqs, FailedFetchRestoresThePreviousRules) {
  Publish("v1", 'a');
  ASSERT_TRUE(Run("v1"));
  Publish("v1", 'b');
  // A passing fault (503), tried again; a 404 is final and tried once.
  server_->SetFault("/sysreqs/v1/latest_git_sha.txt", tools::Fault{.status = 503});
  auto st = Run("v1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("bad status code: 503 when getting"), std::string::npos);
  EXPECT_EQ(server_->Requests("GET", "/sysreqs/v1/latest_git_sha.txt"), 3);  // 1 + 2 attempts
  for (auto rule : sysreqsRules) EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'a')) << rule;
}

TEST_F(Sysreqs, LeftoversOfAKilledRunNeverReplaceGoodRules) {
  Publish("v1", 'a');
  ASSERT_TRUE(Run("v1"));
  // A killed run left half a rules archive in the staging directory.
  WriteFile(Local("v1", ".vntl-rules/latest.tar.gz"), "half");
  Publish("v1", 'b');
  server_->SetFault("/sysreqs/v1/latest_checksum.txt", tools::Fault{.status = 503});
  ASSERT_FALSE(Run("v1"));
  for (auto rule : sysreqsRules) EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'a')) << rule;
  EXPECT_THAT(ListDir(dest_.Path() + "/sysreqs/v1"),
              ::testing::ElementsAre("latest.tar.gz", "latest_checksum.txt", "latest_git_sha.txt"));
  server_->ClearFaults();
  ASSERT_TRUE(Run("v1"));
  for (auto rule : sysreqsRules) EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'b')) << rule;
  EXPECT_EQ(ListDir(dest_.Path() + "/sysreqs/v1").size(), 6u);
}

// What a kill would find at each step of putting staged rules in place:
// every final name holds a whole file, the previous one or the new one, and
// a backup, once there, is a whole copy of the previous one.
TEST_F(Sysreqs, EveryRuleIsWholeAtEveryStepOfPuttingNewRulesInPlace) {
  const std::string rulesDir = dest_.Path() + "/sysreqs/v1";
  const std::string staging = rulesDir + "/.vntl-rules";
  const std::string oldRules = Content(30, 'a');
  const std::string newRules = Content(45, 'b');  // another size: a torn file shows
  for (bool previous : {true, false}) {
    SCOPED_TRACE(previous ? "over previous rules" : "the first rules");
    std::filesystem::remove_all(rulesDir);
    for (auto rule : sysreqsRules) {
      if (previous) WriteFile(Local("v1", rule), oldRules);
      WriteFile(staging + "/" + std::string(rule), newRules);
    }
    int steps = 0;
    auto wholeEverywhere = [&] {
      ++steps;
      for (auto rule : sysreqsRules) {
        SCOPED_TRACE(::testing::Message() << "step " << steps << ", " << rule);
        if (previous) {
          EXPECT_THAT(ReadFile(Local("v1", rule)), ::testing::AnyOf(oldRules, newRules));
          if (Exists(Local("v1", rule, ".backup"))) {
            EXPECT_EQ(ReadFile(Local("v1", rule, ".backup")), oldRules);
          }
        } else if (Exists(Local("v1", rule))) {
          EXPECT_EQ(ReadFile(Local("v1", rule)), newRules);
        }
      }
    };
    ASSERT_TRUE(PlaceRules(staging, rulesDir, wholeEverywhere));
    EXPECT_GE(steps, 3);
    for (auto rule : sysreqsRules) {
      EXPECT_EQ(ReadFile(Local("v1", rule)), newRules);
      if (previous) {
        EXPECT_EQ(ReadFile(Local("v1", rule, ".backup")), oldRules);
      } else {
        EXPECT_FALSE(Exists(Local("v1", rule, ".backup")));
      }
    }
    EXPECT_THAT(ListDir(staging), ::testing::IsEmpty());
  }
}

TEST_F(Sysreqs, ARuleThatCannotBePutInPlaceBringsThePreviousOnesBack) {
  const std::string rulesDir = dest_.Path() + "/sysreqs/v1";
  const std::string staging = rulesDir + "/.vntl-rules";
  for (auto rule : sysreqsRules) WriteFile(Local("v1", rule), Content(30, 'a'));
  // The last one is missing from the staging directory: its rename fails
  // after the first two have been replaced.
  WriteFile(staging + "/" + std::string(sysreqsRules[0]), Content(45, 'b'));
  WriteFile(staging + "/" + std::string(sysreqsRules[1]), Content(45, 'b'));
  auto st = PlaceRules(staging, rulesDir);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename " + staging + "/" + std::string(sysreqsRules[2])),
            std::string::npos)
      << st.error().Message();
  for (auto rule : sysreqsRules) EXPECT_EQ(ReadFile(Local("v1", rule)), Content(30, 'a')) << rule;
}

TEST_F(Sysreqs, OtherRulesVersionHasItsOwnDirectory) {
  Publish("v2", 'c');
  ASSERT_TRUE(Run("v2"));
  for (auto rule : sysreqsRules) EXPECT_EQ(ReadFile(Local("v2", rule)), Content(30, 'c'));
  EXPECT_FALSE(Exists(dest_.Path() + "/sysreqs/v1"));
}

TEST_F(Sysreqs, UncreatableDirectoryFailsAsMissingDestination) {
  WriteFile(dest_.Path() + "/sysreqs", "a file in the way");
  auto st = Run("v1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("something went wrong with destination"), std::string::npos);
}

}  // namespace
}  // namespace getter::testing
