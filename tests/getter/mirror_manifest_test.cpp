// The manifest of a destination is rewritten only when its text changes,
// wherever the change lies, and is then exactly the new text.

#include "getter/mirror_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/file_digests.h"
#include "util/sha256sums.h"

namespace getter::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(MirrorManifest, RewrittenOnlyWhenItsTextChangesWhereverTheChangeLies) {
  util::TempDir dest;
  ASSERT_TRUE(e2e::MakeTempDir("manifest-dest", dest));
  // Enough files for a manifest of several hundred kilobytes.
  char name[32];
  for (int i = 0; i < 4000; ++i) {
    std::snprintf(name, sizeof name, "d%d/f%04d", i % 3, i);
    WriteFile(dest.Path() + "/" + name, std::to_string(i));
  }
  const std::string manifestPath = dest.Path() + "/" + std::string(util::kManifestFileName);
  auto write = [&] {
    auto engine = NewCachedDownloader(NewHttpClient());
    engine->SetCacheDir(dest.Path());
    return engine->WriteManifest(dest.Path()).has_value();
  };
  ASSERT_TRUE(write());
  const std::string fresh = ReadFile(manifestPath);
  ASSERT_GT(fresh.size(), 300u * 1024);
  ASSERT_THAT(fresh, StartsWith("# vntl-offline-downloader"));

  auto flipped = [&](std::size_t at) {
    std::string s = fresh;
    s[at] = s[at] == 'x' ? 'y' : 'x';
    return s;
  };
  struct Case {
    const char* name;
    std::string old;  // the manifest found there
    bool present;     // whether there is one
  };
  for (const Case& c : {Case{"the same text", fresh, true},
                        Case{"cut short", fresh.substr(0, fresh.size() - 100), true},
                        Case{"cut after its first 256 KiB", fresh.substr(0, 256 * 1024), true},
                        Case{"longer", fresh + "# 1 extra\n", true},
                        Case{"a byte changed near the start", flipped(100), true},
                        Case{"a byte changed near the end", flipped(fresh.size() - 10), true},
                        Case{"empty", "", true}, Case{"missing", "", false}}) {
    SCOPED_TRACE(c.name);
    ::unlink(manifestPath.c_str());
    if (c.present) WriteFile(manifestPath, c.old);
    const ino_t before = inodeOf(manifestPath);
    ASSERT_TRUE(write());
    EXPECT_TRUE(ReadFile(manifestPath) == fresh);
    EXPECT_EQ(inodeOf(manifestPath) == before, c.old == fresh && c.present);
    EXPECT_THAT(ListDir(dest.Path()), Not(Contains(StartsWith(".vntl-"))));
  }
}

// The manifest lists paths in their byte order, whatever the directories:
// "a.txt" ('.') before "a/b" ('/') before "a0", and bookkeeping files only
// at the root are left out.
TEST(MirrorManifest, PathsInTheByteOrderOfTheWholePath) {
  util::TempDir dest;
  ASSERT_TRUE(e2e::MakeTempDir("manifest-order", dest));
  for (const char* rel :
       {"a0", "a/b", "a.txt", "a-c/d", "ab", "a/b.c/e", "a/b-", "B", "sub/SHA256SUMS"})
    WriteFile(dest.Path() + "/" + rel, rel);
  auto engine = NewCachedDownloader(NewHttpClient());
  ASSERT_TRUE(engine->WriteManifest(dest.Path()));
  std::vector<std::string> paths;
  std::istringstream in(ReadFile(dest.Path() + "/" + std::string(util::kManifestFileName)));
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) paths.push_back(line.substr(66));
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a-c/d", "a.txt", "a/b", "a/b-", "a/b.c/e", "a0",
                                             "ab", "sub/SHA256SUMS"}));
}

// The manifest takes from the run only what it is given: a link is walked
// through only when a batch's destination lies at or below it, a file found
// damaged is left out, and every other file is listed with its digest, read
// once and then known to the record.
TEST(MirrorManifest, ListsWhatItIsGivenOfTheRun) {
  util::TempDir dest, elsewhere;
  ASSERT_TRUE(e2e::MakeTempDir("manifest-given", dest));
  ASSERT_TRUE(e2e::MakeTempDir("manifest-elsewhere", elsewhere));
  WriteFile(dest.Path() + "/kept", "kept");
  WriteFile(dest.Path() + "/damaged", "damaged");
  WriteFile(elsewhere.Path() + "/packages/src/p.tar.gz", "package");
  WriteFile(elsewhere.Path() + "/other/o", "other");
  ASSERT_EQ(::symlink((elsewhere.Path() + "/packages").c_str(), (dest.Path() + "/pkgs").c_str()),
            0);
  ASSERT_EQ(::symlink((elsewhere.Path() + "/other").c_str(), (dest.Path() + "/other").c_str()), 0);
  const std::string root = util::CleanPath(dest.Path());
  const std::vector<std::string> batchDirs{root, root + "/pkgs/src"};
  const std::unordered_set<std::string> damaged{root + "/damaged"};

  FileDigests digests;
  auto leftOut = MirrorManifest(digests, batchDirs, damaged).Write(dest.Path());
  ASSERT_TRUE(leftOut) << leftOut.error().Message();
  EXPECT_EQ(*leftOut, 0);
  EXPECT_EQ(ReadFile(dest.Path() + "/" + std::string(util::kManifestFileName)),
            "# vntl-offline-downloader: every file of this mirror, its size and SHA-256; check "
            "with: sha256sum -c SHA256SUMS\n# 4 kept\n" +
                Sha256Hex("kept") + "  kept\n# 7 pkgs/src/p.tar.gz\n" + Sha256Hex("package") +
                "  pkgs/src/p.tar.gz\n");
  EXPECT_EQ(digests.BytesRead(), 4 + 7);
  ASSERT_TRUE(MirrorManifest(digests, batchDirs, damaged).Write(dest.Path()));
  EXPECT_EQ(digests.BytesRead(), 4 + 7);  // known to the record: not read again
}

}  // namespace
}  // namespace getter::testing
