// The problems a whole-tree validate run collects: what kind each path is,
// how they are grouped and counted, which error ends the run, and the list
// of paths to copy again.

#include "cmd/validate/problems.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/validate/checks.h"
#include "cmd/validate/checksums.h"

namespace fs = std::filesystem;
using cmd::Fault;
using cmd::Item;

namespace {

// The table sets near misses side by side. A file inside a checkpoints directory is a snapshot,
// while checkpoints.json beside that directory is a plain file; bin/ holds binaries, while bindex/
// does not, so a directory name has to match up to its slash. The v3 and bioc layouts must give
// the same kinds.
TEST(ItemAt, ToldByWhereThePathLies) {
  struct Case {
    const char* path;
    Item item;
  };
  const Case cases[] = {
      {"v3/2/packages/0192ab.tar.gz", Item::PackageArchive},
      {"bioc/v4/1/3.15/data/annotation/packages/x_1.0.tar.gz", Item::PackageArchive},
      {"v3/2/readme/0192ab.md", Item::Readme},
      {"bioc/v4/1/3.15/bioc/readme/x_1.0.md", Item::Readme},
      {"v3/2/checkpoints/2022-01-01.json", Item::Snapshot},
      {"v3/2/checkpoints.json", Item::File},
      {"bin/4.1-jammy/x_1.0.tar.gz", Item::Binary},
      {"bindex/manifest-4.1-jammy.json", Item::File},
      {"sysreqs/v1/latest.tar.gz", Item::RuleFile},
      {"distros/v1/distros.json", Item::File},
      {"bioc/v4/1/config.yaml", Item::File},
      {"SHA256SUMS", Item::File},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::ItemAt(c.path), c.item) << c.path;
}

// A path stays under the first fault found for it. Archive a is added as missing and later as
// damaged, and the second call returns false without changing any group.
TEST(ProblemList, GroupedInTheOrderFoundCountedOrNamedEachPathOnce) {
  cmd::ProblemList list;
  EXPECT_FALSE(list.FirstError());
  EXPECT_TRUE(list.Missing(Item::PackageArchive, "v3/2/packages/a.tar.gz", " (a-1.0)"));
  EXPECT_TRUE(list.Damaged(Item::File, "distros/v1/distros.json", ": expected 1, actual 2"));
  EXPECT_TRUE(list.Missing(Item::PackageArchive, "v3/2/packages/b.tar.gz", " (b-1.0)"));
  // Found again by another check: noted once.
  EXPECT_FALSE(list.Damaged(Item::PackageArchive, "v3/2/packages/a.tar.gz", ": expected 3"));
  EXPECT_TRUE(list.Missing(Item::Directory, "v3/2/readme"));

  // Groups stand in the order their first member was found: archive b joins archive a on the first
  // line although distros.json was added between them.
  EXPECT_EQ(list.Lines(false), (std::vector<std::string>{"2 package archives missing",
                                                         "1 file damaged", "1 directory missing"}));
  EXPECT_EQ(list.Lines(true), (std::vector<std::string>{
                                  "2 package archives missing:",
                                  "  v3/2/packages/a.tar.gz (a-1.0)",
                                  "  v3/2/packages/b.tar.gz (b-1.0)",
                                  "1 file damaged:",
                                  "  distros/v1/distros.json: expected 1, actual 2",
                                  "1 directory missing:",
                                  "  v3/2/readme",
                              }));
  // The first problem, a missing archive, decides the error; the directory added last would by
  // itself give errInvalid.
  ASSERT_TRUE(list.FirstError());
  EXPECT_TRUE(list.FirstError()->Is(cmd::errPkg));

  auto report = list.ForReport();
  // Five calls reported a fault, but the repeated path was dropped, which leaves four.
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0].kind, "missing");
  EXPECT_EQ(report[0].message, "package archive missing: v3/2/packages/a.tar.gz (a-1.0)");
  EXPECT_EQ(report[1].kind, "damaged");
  EXPECT_EQ(report[1].message, "file damaged: distros/v1/distros.json: expected 1, actual 2");
}

TEST(ProblemList, TheErrorOfEachKind) {
  struct Case {
    Item item;
    Fault fault;
    const util::Error& error;
  };
  const Case cases[] = {
      {Item::Directory, Fault::Missing, cmd::errInvalid},
      {Item::Snapshot, Fault::Missing, cmd::errInvalid},
      {Item::File, Fault::Missing, cmd::errInvalid},
      {Item::RuleFile, Fault::Missing, cmd::errInvalid},
      {Item::PackageArchive, Fault::Missing, cmd::errPkg},
      {Item::Binary, Fault::Missing, cmd::errPkg},
      {Item::Readme, Fault::Missing, cmd::errReadme},
      {Item::PackageArchive, Fault::Damaged, cmd::errChecksum},
      {Item::Binary, Fault::Damaged, cmd::errChecksum},
      {Item::Snapshot, Fault::Damaged, cmd::errDamaged},
      {Item::Readme, Fault::Damaged, cmd::errDamaged},
      {Item::File, Fault::Damaged, cmd::errDamaged},
  };
  for (const Case& c : cases) {
    cmd::ProblemList list;
    // The list is new for each case, so the error can come only from this one problem.
    list.Add({c.item, c.fault, "some/path", ""});
    ASSERT_TRUE(list.FirstError());
    EXPECT_TRUE(list.FirstError()->Is(c.error))
        << static_cast<int>(c.item) << " " << static_cast<int>(c.fault);
  }
}

class MissingListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at once out of each other's
    // directories. Clearing the directory first removes what an earlier process with the same id
    // may have left.
    dir_ = fs::path(::testing::TempDir()) /
           ("missing-list-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the name is set here, so a test that finds the file knows that the code under test made
    // it.
    file_ = (dir_ / "list.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened also reads as empty, so a test must check that it exists before
  // taking "" for an empty list.
  std::string read() const {
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  util::Status end(util::Status verdict, const std::vector<std::string>& paths) {
    return cmd::EndWithMissingList(ctx_, file_, std::move(verdict), paths);
  }

  fs::path dir_;
  std::string file_;
  std::ostringstream out_, err_;
  cmd::Settings settings_;
  cmd::Services services_;
  // Declared last because members are built in declaration order and this one takes the settings,
  // the services and both streams above it.
  cmd::CommandContext ctx_{settings_, services_, out_, err_};
};

TEST_F(MissingListTest, WrittenOnAVerdictOnly) {
  // A whole tree: an empty list.
  ASSERT_TRUE(end({}, {}));
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(read(), "");

  // Problems: each path once, in the order found; the verdict is kept.
  auto failed = end(util::Fail(cmd::errPkg),
                    {"v3/2/packages/a.tar.gz", "v3/2/readme", "v3/2/packages/a.tar.gz"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(cmd::errPkg));
  EXPECT_EQ(read(), "v3/2/packages/a.tar.gz\nv3/2/readme\n");

  // No verdict (an interrupt, say): the last list stays as it was.
  auto interrupted = end(util::Fail("interrupted"), {});
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().Message(), "interrupted");
  // The interrupted run passed no paths, so writing the list would have emptied it.
  EXPECT_EQ(read(), "v3/2/packages/a.tar.gz\nv3/2/readme\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(MissingListTest, AListThatCannotBeWrittenFailsAPassingRunAndIsToldOtherwise) {
  // The parent directory does not exist, so opening the file fails even for root.
  file_ = (dir_ / "no-such-dir" / "list.txt").string();
  auto passed = end({}, {});
  ASSERT_FALSE(passed);
  // Finding the text at position 0 makes this a prefix check; the system's reason that follows it
  // is left open.
  EXPECT_EQ(passed.error().Message().rfind("cannot write the missing list " + file_ + ": ", 0), 0u)
      << passed.error().Message();

  // A run that has already failed keeps its own error, so the failure to write goes to the error
  // stream instead.
  auto failed = end(util::Fail(cmd::errInvalid), {"v3/2/readme"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(cmd::errInvalid));
  EXPECT_EQ(err_.str().rfind("cannot write the missing list " + file_ + ": ", 0), 0u) << err_.str();
}

}  // namespace
