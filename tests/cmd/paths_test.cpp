/*
 * Checks how download URLs are assembled from a base address and how the destination directories
 * are created. The URL helpers build on each other: the base is trimmed first, the schema URL is
 * made from it, and checkpoint, package and README URLs extend the schema URL. The directory tests
 * work in a temporary directory and look at permissions and at the error text.
 */
#include "cmd/run/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.h"

namespace cmd {
namespace {

TEST(Paths, CranURLsHaveOneSlashAfterTheBase) {
  for (std::string given :
       {"https://sync.example.com", "https://sync.example.com/", "https://sync.example.com///"}) {
    std::string b = TrimBaseURL(given);
    EXPECT_EQ(VersionFileURL(b, "v3"), "https://sync.example.com/v3/version.txt");
    std::string schema = CreateSchemaURL(b, "v3", "2");
    EXPECT_EQ(schema, "https://sync.example.com/v3/2");
    EXPECT_EQ(CheckpointIndexURL(schema), "https://sync.example.com/v3/2/checkpoints.json");
    EXPECT_EQ(CheckpointURL(schema, "cp-7"), "https://sync.example.com/v3/2/checkpoints/cp-7.json");
    EXPECT_EQ(PackageURL(schema, "abc123"), "https://sync.example.com/v3/2/packages/abc123.tar.gz");
    EXPECT_EQ(ReadmeURL(schema, "abc123", "md"), "https://sync.example.com/v3/2/readme/abc123.md");
    EXPECT_EQ(BinaryIndexPath("4.2", "jammy"), "bindex/manifest-4.2-jammy.json");
    // Binaries hang off the trimmed base and not the schema URL, and the extension depends on the
    // distribution: .zip for win, .tar.gz for focal.
    EXPECT_EQ(BinaryURL(b, "4.2", "win", "zoo_1.8-9", BinaryExtension("win")),
              "https://sync.example.com/bin/4.2-win/zoo_1.8-9.zip");
    EXPECT_EQ(BinaryURL(b, "4.1", "focal", "gg", BinaryExtension("focal")),
              "https://sync.example.com/bin/4.1-focal/gg.tar.gz");
  }
  EXPECT_EQ(VersionFileURL(TrimBaseURL("http://h/mirror/"), "v2"),
            "http://h/mirror/v2/version.txt");
}

TEST(Paths, EnsureDirectoriesCreatesParentsWithOwnerOnlyPermission) {
  auto tmp = util::TempDir::Create("paths");
  ASSERT_TRUE(tmp);
  std::string base = tmp->Path() + "/dest/v3/2";
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (int run = 0; run < 2; ++run) {  // existing directories are no error
    ASSERT_TRUE(EnsureDirectories(base));
    ASSERT_TRUE(EnsureBindexDirectory(tmp->Path() + "/dest"));
  }
  for (std::string dir : {"/dest", "/dest/v3", "/dest/v3/2", "/dest/v3/2/packages",
                          "/dest/v3/2/checkpoints", "/dest/v3/2/readme", "/dest/bindex"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp->Path() + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Owner-only permission is still reduced by the mask: with 022 the result is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << dir;
  }
}

TEST(Paths, CreationErrorIsTheSystemsError) {
  auto tmp = util::TempDir::Create("paths");
  ASSERT_TRUE(tmp);
  std::string file = tmp->Path() + "/file";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  auto st = EnsureDirectories(file + "/sub");
  ASSERT_FALSE(st);
  // The error names the path component that is in the way, not the full path asked for.
  EXPECT_EQ(st.error().Message(), "mkdir " + file + ": Not a directory");
  // Root is not held back by permission bits, so the denial can only be tested as another user.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(tmp->Path().c_str(), 0500), 0);
    auto denied = EnsureDirectories(tmp->Path() + "/x");
    ::chmod(tmp->Path().c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().IsPermission());
  }
}

}  // namespace
}  // namespace cmd
