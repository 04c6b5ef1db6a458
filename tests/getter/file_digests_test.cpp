// The digests of the run's files: a file is read once and then known to the
// record, through a save and a load in another run too; a file changed in
// place that no longer holds what was recorded is damaged, never recorded.

#include "getter/file_digests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "fixture.h"

namespace getter::testing {
namespace {

// Writes `content` into the file at `path` as it stands (same inode).
void OverwriteInPlace(const std::string& path, const std::string& content) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out << content;
}

TEST(FileDigests, ReadOnceKeptAcrossRunsAndDamageFound) {
  util::TempDir dest;
  ASSERT_TRUE(e2e::MakeTempDir("file-digests", dest));
  const std::string file = dest.Path() + "/a";
  WriteFile(file, "first");
  {
    FileDigests digests;
    digests.SetDir(dest.Path());
    digests.StartLoading();
    digests.Load();  // takes over the reading started
    struct stat st {};
    auto digest = digests.Digest(file, st);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, Sha256Hex("first"));
    EXPECT_EQ(digests.BytesRead(), 5);
    ASSERT_TRUE(digests.Digest(file, st));
    EXPECT_EQ(digests.BytesRead(), 5);  // unchanged: not read again
    digests.Save();
  }
  {
    FileDigests digests;
    digests.SetDir(dest.Path());
    digests.Load();
    struct stat st {};
    auto digest = digests.Digest(file, st);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, Sha256Hex("first"));
    EXPECT_EQ(digests.BytesRead(), 0);  // known from the record kept

    OverwriteInPlace(file, "FIRST!");  // a size of its own: no clock tick decides
    bool damaged = false;
    EXPECT_FALSE(digests.Digest(file, st, /*statted=*/false, &damaged));
    EXPECT_TRUE(damaged);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_FALSE(digests.Lookup(file, st));  // the damaged copy's digest is never recorded
  }
}

}  // namespace
}  // namespace getter::testing
