// Hashing package archives and comparing them with their checksums, below
// the validate commands.

#include "cmd/validate/checksums.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/run/context.h"
#include "cmd/run/progress.h"
#include "cmd/validate/hashing.h"
#include "cmd/validate/manifest.h"
#include "manifest_text.h"
#include "util/interrupt.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of one million letters "a", a standard test vector longer than a
// read block.
constexpr const char* kMillionASha =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The files of a hashing run, each with its expected size.
struct FileToHash {
  std::string path;
  std::int64_t size = 0;
};
using HashFailures = std::map<std::size_t, util::Error>;

// Runs HashEach over `files` and gathers what it hands over: the digest of
// each file in the order given (left zero for a file that failed) and, with
// `failures`, why each file that failed did (the run then goes on).
util::Result<std::vector<util::Sha256Digest>> hashFiles(const std::vector<FileToHash>& files,
                                                        int workers,
                                                        std::atomic<std::int64_t>& hashed,
                                                        std::atomic<std::int64_t>* done = nullptr,
                                                        HashFailures* failures = nullptr) {
  std::vector<util::Sha256Digest> digests(files.size());
  std::mutex mu;
  const cmd::HashJob job{.count = files.size(),
                         .path = [&](std::size_t i) { return files[i].path; },
                         .size = [&](std::size_t i) { return files[i].size; },
                         .open = {}};
  auto st = cmd::HashEach(job, workers, hashed, done, failures != nullptr,
                          [&](std::size_t i, const util::Result<util::Sha256Digest>& digest) {
                            std::lock_guard lock(mu);
                            if (digest)
                              digests[i] = *digest;
                            else
                              failures->emplace(i, digest.error());
                          });
  if (!st) return util::Fail(st.error());
  return digests;
}

class ChecksumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("checksums-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST(Sha256Text, OnlySixtyFourHexDigitsInEitherCaseAreADigest) {
  auto d = util::ParseSha256(kAbcSha);
  ASSERT_TRUE(d);
  EXPECT_EQ(util::HexDigest(*d), kAbcSha);
  std::string upper = kAbcSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(util::ParseSha256(upper));
  EXPECT_EQ(*util::ParseSha256(upper), *d);

  for (std::string bad :
       {std::string(""), std::string("abc"), std::string(63, 'a'), std::string(65, 'a'),
        std::string(64, 'g'), std::string(kAbcSha).replace(10, 1, " "),
        std::string("0123456789abcdef0123456789abcdef")}) {
    EXPECT_FALSE(util::ParseSha256(bad)) << bad;
  }
}

TEST_F(ChecksumsTest, HashEachGivesDigestsInTheOrderGivenOnAnyNumberOfWorkers) {
  const std::vector<FileToHash> files = {
      {write("empty", ""), 0},
      {write("abc", "abc"), 3},
      {write("million", std::string(1000000, 'a')), 1000000},
  };
  for (int workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    std::atomic<std::int64_t> hashed{0};
    auto digests = hashFiles(files, workers, hashed);
    ASSERT_TRUE(digests) << digests.error().Message();
    ASSERT_EQ(digests->size(), 3u);
    EXPECT_EQ(util::HexDigest((*digests)[0]), kEmptySha);
    EXPECT_EQ(util::HexDigest((*digests)[1]), kAbcSha);
    EXPECT_EQ(util::HexDigest((*digests)[2]), kMillionASha);
    EXPECT_EQ(hashed.load(), 1000003);
  }
  std::atomic<std::int64_t> hashed{0};
  auto none = hashFiles({}, 4, hashed);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ChecksumsTest, HashEachFailsWithTheFileSystemsMessage) {
  fs::create_directory(dir_ / "a-directory");
  const std::string missing = (dir_ / "missing").string();
  // Neither is read: the pipe would hold the open for ever, the devices
  // never end.
  const std::string pipe = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string zero = (dir_ / "zero").string();
  fs::create_symlink("/dev/zero", zero);
  const std::string urandom = (dir_ / "urandom").string();
  fs::create_symlink("/dev/urandom", urandom);
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{(dir_ / "a-directory").string(),
                             "read " + (dir_ / "a-directory").string() + ": Is a directory"},
                        Case{missing, "open " + missing + ": No such file or directory"},
                        Case{pipe, "read " + pipe + ": not a regular file"},
                        Case{zero, "read " + zero + ": not a regular file"},
                        Case{urandom, "read " + urandom + ": not a regular file"}}) {
    SCOPED_TRACE(c.path);
    std::atomic<std::int64_t> hashed{0};
    auto digests = hashFiles({{write("fine", "abc"), 3}, {c.path, 10}}, 2, hashed);
    ASSERT_FALSE(digests);
    EXPECT_EQ(digests.error().Message(), c.message);
  }
}

TEST_F(ChecksumsTest, HashEachNotesEachFileThatCannotBeReadAndHashesTheOthers) {
  fs::create_directory(dir_ / "a-directory");
  const std::string pipe = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string missing = (dir_ / "missing").string();
  const std::vector<FileToHash> files = {
      {(dir_ / "a-directory").string(), 10},
      {write("abc", "abc"), 3},
      {pipe, 10},
      {missing, 10},
      {write("empty", ""), 0},
  };
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    std::atomic<std::int64_t> hashed{0}, done{0};
    HashFailures failures;
    auto digests = hashFiles(files, workers, hashed, &done, &failures);
    ASSERT_TRUE(digests) << digests.error().Message();
    EXPECT_EQ(util::HexDigest((*digests)[1]), kAbcSha);
    EXPECT_EQ(util::HexDigest((*digests)[4]), kEmptySha);
    ASSERT_EQ(failures.size(), 3u);  // the files hashed are not in it
    ASSERT_TRUE(failures.contains(0) && failures.contains(2) && failures.contains(3));
    EXPECT_EQ(failures.at(0).Message(), "read " + files[0].path + ": Is a directory");
    EXPECT_EQ(failures.at(2).Message(), "read " + pipe + ": not a regular file");
    EXPECT_EQ(failures.at(3).Message(), "open " + missing + ": No such file or directory");
    EXPECT_EQ(done.load(), 5);
  }
}

TEST_F(ChecksumsTest, ASignalStopsEveryWorkerWithinItsFile) {
  // One huge sparse file per worker: whole, they would take minutes to hash.
  constexpr std::int64_t kHuge = std::int64_t{64} << 30;
  std::vector<FileToHash> files;
  for (const char* name : {"huge-1", "huge-2"}) {
    const std::string path = write(name, "");
    fs::resize_file(path, kHuge);
    files.push_back({path, kHuge});
  }
  std::atomic<std::int64_t> hashed{0};
  util::Result<std::vector<util::Sha256Digest>> digests;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    digests = hashFiles(files, 2, hashed);
    ended = true;
  });
  while (hashed.load() == 0 && !ended) std::this_thread::yield();  // hashing has begun
  util::SimulateInterrupt(SIGTERM);
  run.join();
  util::ResetInterrupt();
  ASSERT_FALSE(digests);
  EXPECT_EQ(digests.error().Message(), "interrupted");
  // Neither worker went on to the end of its file.
  EXPECT_LT(hashed.load(), kHuge);
}

TEST(ArchiveListTest, EachFileOnceWithItsDistinctSha256Checksums) {
  cmd::ArchiveList list("/d/packages", "v3/2/packages");
  std::string abcUpper = kAbcSha;
  for (char& c : abcUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  list.Add("a.tar.gz", 3, "a-1.0", kAbcSha);
  list.Add("b.tar.gz", 5, "b-1.0", "md5-like-0123456789abcdef");
  list.Add("a.tar.gz", 3, "a-1.0", abcUpper);  // the same checksum in upper case
  list.Add("a.tar.gz", 3, "a-1.0", kEmptySha);
  list.Add("b.tar.gz", 5, "b-1.0", "also not a digest");

  ASSERT_EQ(list.Size(), 2u);
  const cmd::ArchiveList::Archive archives[] = {list[0], list[1]};
  EXPECT_EQ(archives[0].file, "a.tar.gz");
  EXPECT_EQ(archives[0].package, "a-1.0");
  ASSERT_EQ(archives[0].expected.size(), 2u);
  EXPECT_EQ(util::HexDigest(archives[0].expected[0]), kAbcSha);
  EXPECT_EQ(util::HexDigest(archives[0].expected[1]), kEmptySha);
  EXPECT_EQ(archives[1].file, "b.tar.gz");
  EXPECT_TRUE(archives[1].expected.empty());
}

TEST_F(ChecksumsTest, CheckArchivesCountsAndShowsBytesHashedOfTheTotal) {
  write("good.tar.gz", "abc");
  write("bad.tar.gz", "abd");
  write("two.tar.gz", "abc");
  write("unchecked.tar.gz", "whatever");
  cmd::ArchiveList list(dir_.string(), "rel/packages");
  list.Add("good.tar.gz", 3, "good-1", kAbcSha);
  list.Add("good.tar.gz", 3, "good-1", kAbcSha);  // hashed once
  list.Add("bad.tar.gz", 3, "bad-2", kAbcSha);
  list.Add("two.tar.gz", 3, "two-3", kEmptySha);  // matches either of its records
  list.Add("two.tar.gz", 3, "two-3", kAbcSha);
  list.Add("unchecked.tar.gz", 8, "unchecked-4", "");

  std::ostringstream out, err, progress;
  cmd::Settings settings;
  cmd::Services services;
  cmd::CommandContext ctx(settings, services, out, err);
  auto report = cmd::CheckArchives(ctx, list, 2, cmd::ProgressBarTo(progress, /*terminal=*/false),
                                   /*verbose=*/true);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->matched, 2);
  EXPECT_EQ(report->unchecked, 1);
  ASSERT_EQ(report->damaged.size(), 1u);
  EXPECT_EQ(report->damaged[0].package, "bad-2");
  EXPECT_EQ(report->damaged[0].path, "rel/packages/bad.tar.gz");
  EXPECT_EQ(report->damaged[0].expected, kAbcSha);
  EXPECT_EQ(report->damaged[0].actual.size(), 64u);
  // The display's last line, after the run: the three checkable files,
  // each counted once, and (in the bar) every byte of them.
  const std::string shown = progress.str();
  EXPECT_NE(shown.rfind("Completed 3/3\n"), std::string::npos) << shown;
  EXPECT_EQ(err.str(), "");
  std::ostringstream bar;
  ASSERT_TRUE(cmd::CheckArchives(ctx, list, 2, cmd::ProgressBarTo(bar, /*terminal=*/false), false));
  EXPECT_NE(bar.str().rfind("3/3 9 B/9 B 100%"), std::string::npos) << bar.str();

  // Two records with different checksums: a mismatch names both.
  write("two.tar.gz", "xyz");
  report = cmd::CheckArchives(ctx, list, 1, {}, false);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->damaged.size(), 2u);
  EXPECT_EQ(report->damaged[1].expected, std::string(kEmptySha) + " or " + kAbcSha);
}

TEST_F(ChecksumsTest, AListedFileMatchesItsListedDigestAndItsRecords) {
  // Every file holds "abc"; what its records and SHA256SUMS expect varies.
  struct Case {
    const char* name;
    const char* record;    // "" for a file no record names
    const char* listed;    // nullptr for a file SHA256SUMS does not list
    const char* expected;  // in the damage report; nullptr when it matches
  };
  const Case cases[] = {
      {"both-match", kAbcSha, kAbcSha, nullptr},
      {"listed-only-matches", "", kAbcSha, nullptr},
      {"listed-only-differs", "", kEmptySha, kEmptySha},
      {"record-matches-listed-differs", kAbcSha, kEmptySha, kEmptySha},
      {"record-differs-listed-matches", kEmptySha, kAbcSha, kEmptySha},
  };
  // SHA256SUMS lists the files of the cases that give a digest, and two
  // more: "resized" with another size than it has (shown beside the
  // digests), "gone" with nothing to read there (with keepGoing, damaged
  // with the reason).
  std::string sums;
  auto listLine = [&](const std::string& name, const char* digest) {
    sums += "# 3 " + name + "\n" + digest + "  " + name + "\n";
  };
  for (const Case& c : cases) {
    if (c.listed) listLine(c.name, c.listed);
  }
  listLine("resized", kAbcSha);
  listLine("gone", kAbcSha);
  auto manifest = testing_manifest::ReadManifestText(sums);
  ASSERT_TRUE(manifest) << manifest.error().Message();

  cmd::ArchiveList list(dir_.string(), "", &*manifest);
  for (const Case& c : cases) {
    write(c.name, "abc");
    if (*c.record != '\0') list.Add(c.name, 3, std::string(c.name) + "-1", c.record);
    if (c.listed) list.AddListed(*manifest->Find(c.name), 3);
  }
  write("resized", "abcd");
  list.AddListed(*manifest->Find("resized"), 4);
  list.AddListed(*manifest->Find("gone"), 3);

  std::ostringstream out, err;
  cmd::Settings settings;
  cmd::Services services;
  cmd::CommandContext ctx(settings, services, out, err);
  auto stops = cmd::CheckArchives(ctx, list, 2, {}, false);
  ASSERT_FALSE(stops);
  EXPECT_EQ(stops.error().Message(),
            "open " + (dir_ / "gone").string() + ": No such file or directory");

  auto report = cmd::CheckArchives(ctx, list, 2, {}, false, /*keepGoing=*/true);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->matched, 1);
  EXPECT_EQ(report->listedMatched, 2);
  EXPECT_EQ(report->unchecked, 0);
  std::map<std::string, const cmd::DamagedArchive*> damaged;
  for (const auto& d : report->damaged) damaged[d.path] = &d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      EXPECT_FALSE(damaged.contains(c.name));
      continue;
    }
    ASSERT_TRUE(damaged.contains(c.name));
    EXPECT_EQ(damaged[c.name]->expected, c.expected);
    EXPECT_EQ(damaged[c.name]->actual, kAbcSha);
    EXPECT_FALSE(damaged[c.name]->unreadable);
  }
  ASSERT_TRUE(damaged.contains("resized"));
  EXPECT_EQ(damaged["resized"]->size, 4);
  EXPECT_EQ(damaged["resized"]->listedSize, 3);
  ASSERT_TRUE(damaged.contains("gone"));
  ASSERT_TRUE(damaged["gone"]->unreadable);
  EXPECT_EQ(damaged["gone"]->unreadable->Message(),
            "open " + (dir_ / "gone").string() + ": No such file or directory");
  EXPECT_EQ(damaged["gone"]->actual, "");
}

}  // namespace
