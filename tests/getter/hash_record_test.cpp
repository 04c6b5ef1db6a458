// The record of hashed files: what is kept for a file, when it still
// counts, and its text form between runs.

#include "getter/hash_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "support/files.h"
#include "util/atomic_file.h"
#include "util/fs.h"

namespace getter::testing {
namespace {

const std::string kLower = "00ff10e2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5f";

struct stat statOf(std::int64_t size, std::int64_t mtimeNs, ino_t inode,
                   std::int64_t ctimeNs = 1600000000000000001, dev_t dev = 2049) {
  struct stat st {};
  st.st_size = size;
  st.st_mtim.tv_sec = mtimeNs / 1000000000;
  st.st_mtim.tv_nsec = mtimeNs % 1000000000;
  st.st_ctim.tv_sec = ctimeNs / 1000000000;
  st.st_ctim.tv_nsec = ctimeNs % 1000000000;
  st.st_ino = inode;
  st.st_dev = dev;
  return st;
}

// A digest is given back in lower case, through a save and a load as well,
// only while the file keeps its size, modification and change times, device
// and inode.
TEST(HashRecordTest, ADigestCountsWhileTheFileIsUnchangedAcrossRuns) {
  auto dir = util::TempDir::Create("hash-record");
  ASSERT_TRUE(dir);
  const std::string file = dir->Path() + "/record";
  std::string upper = kLower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto put = statOf(1234, 1700000000123456789, 42);

  HashRecord record;
  record.Put("/m/a.tar.gz", put, upper);
  ASSERT_TRUE(record.Changed());
  ASSERT_TRUE(record.Save(file));
  EXPECT_FALSE(record.Changed());
  const std::string text = e2e::ReadFile(file);
  EXPECT_TRUE(text.starts_with("# vntl-offline-downloader record of hashed files, form 2\n" +
                               kLower + " 1234 1700000000123456789 1600000000000000001 2049 42 "))
      << text;
  EXPECT_TRUE(text.ends_with(" /m/a.tar.gz\n")) << text;

  HashRecord loaded;
  loaded.Load(file);
  struct Case {
    const char* name;
    struct stat st;
    bool counts;
  };
  for (const Case& c :
       {Case{"unchanged", put, true},
        Case{"other size", statOf(1235, 1700000000123456789, 42), false},
        Case{"other time", statOf(1234, 1700000000123456788, 42), false},
        Case{"other inode", statOf(1234, 1700000000123456789, 43), false},
        Case{"other change time", statOf(1234, 1700000000123456789, 42, 1600000000000000002),
             false},
        Case{"other device", statOf(1234, 1700000000123456789, 42, 1600000000000000001, 2050),
             false}}) {
    SCOPED_TRACE(c.name);
    for (const HashRecord* r : {&record, &loaded}) {
      auto digest = r->Lookup("/m/a.tar.gz", c.st);
      EXPECT_EQ(digest.has_value(), c.counts);
      if (digest) {
        EXPECT_EQ(*digest, kLower);
      }
    }
  }
  EXPECT_FALSE(loaded.Lookup("/m/b.tar.gz", put));
}

// A record much larger than any one write comes back whole: every file
// once, with its own digest.
TEST(HashRecordTest, ALargeRecordComesBackWhole) {
  auto dir = util::TempDir::Create("hash-record");
  ASSERT_TRUE(dir);
  const std::string file = dir->Path() + "/record";
  constexpr int kFiles = 5000;
  auto pathOf = [](int i) {
    return "/mirror/v3/2/packages/" + std::to_string(i) + std::string(80, 'p');
  };
  auto digestOf = [](int i) {
    std::string d = kLower;
    std::string n = std::to_string(i);
    d.replace(0, n.size(), n);
    return d;
  };
  HashRecord record;
  for (int i = 0; i < kFiles; ++i) record.Put(pathOf(i), statOf(i, i, 1), digestOf(i));
  ASSERT_TRUE(record.Save(file));
  const std::string text = e2e::ReadFile(file);
  ASSERT_GT(text.size(), 512u * 1024);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kFiles + 1);  // and the first line
  HashRecord loaded;
  loaded.Load(file);
  for (int i = 0; i < kFiles; ++i) {
    auto digest = loaded.Lookup(pathOf(i), statOf(i, i, 1));
    ASSERT_TRUE(digest) << i;
    EXPECT_EQ(*digest, digestOf(i));
  }
}

// Only 64 hexadecimal digits are a digest: anything else put for a file
// leaves nothing recorded for it.
TEST(HashRecordTest, OnlyADigestIsRecorded) {
  const auto st = statOf(1, 1, 1);
  for (std::string bad : {std::string(), kLower.substr(1), kLower + "0", kLower.substr(0, 63) + "g",
                          kLower.substr(0, 63) + " "}) {
    SCOPED_TRACE(bad);
    HashRecord record;
    record.Put("/m/a", st, kLower);
    record.Put("/m/a", st, bad);
    EXPECT_FALSE(record.Lookup("/m/a", st));
  }
}

}  // namespace
}  // namespace getter::testing
