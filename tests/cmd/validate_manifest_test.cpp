// Reading SHA256SUMS, the manifest the validate commands check a carried tree
// against: what it gives, and every line it refuses.

#include "cmd/validate_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const std::string kA = std::string(64, 'a');
// Lower case throughout, while the text parsed below spells the first letters of this digest in
// upper case, so a match shows that case is not kept.
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseManifest, EntriesWithTheirSizesAndDigests) {
  const std::string text =
      "# vntl-offline-downloader: every file of this mirror, its size and SHA-256; check with: "
      "sha256sum -c SHA256SUMS\n"
      "# 37140 v3/2/packages/x.tar.gz\n" +
      kA + "  v3/2/packages/x.tar.gz\n" +
      "\n"
      "# a note\n" +
      // As sha256sum writes it: no size line, binary mode, a path to clean,
      // upper-case digits, no line feed at the end.
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef *./distros//v1/a b.json";
  auto entries = cmd::ParseManifest(text);
  ASSERT_TRUE(entries) << entries.error().Message();
  // The heading and "# a note" begin with # as size lines do, but no number follows, so they give
  // no entry and need no digest line after them.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, "v3/2/packages/x.tar.gz");
  // The size comes from the "# 37140 path" line directly above the digest line; without such a
  // line it is -1, as for the second entry.
  EXPECT_EQ((*entries)[0].size, 37140);
  EXPECT_EQ(cmd::HexDigest((*entries)[0].digest), kA);
  // The binary-mode mark is dropped and "./distros//v1" is cleaned to "distros/v1" before the path
  // is stored.
  EXPECT_EQ((*entries)[1].path, "distros/v1/a b.json");
  EXPECT_EQ((*entries)[1].size, -1);
  EXPECT_EQ(cmd::HexDigest((*entries)[1].digest), kB);

  auto empty = cmd::ParseManifest("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ParseManifest, RefusesPathsOutsideTheDestinationAndLinesOutOfForm) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {kA + "  /etc/passwd\n", "line 1: the path is absolute: /etc/passwd"},
      {"# 4 ../x\n" + kA + "  ../x\n", "line 2: the path leads out of the destination: ../x"},
      {kA + "  v3/../../x\n", "line 1: the path leads out of the destination: v3/../../x"},
      {kA + "  v3/..\n", "line 1: the path leads out of the destination: v3/.."},
      {kA + "  ./.\n", "line 1: the path names the destination itself: ./."},
      {kA + "  \n", "line 1: not a SHA-256 line"},
      {kA + "  a\rb\n", "line 1: the path has a control character: a\rb"},
      {kA + " one-space\n", "line 1: not a SHA-256 line"},
      {std::string(63, 'a') + "  short-digest\n", "line 1: not a SHA-256 line"},
      {"\\" + kA + "  escaped\\nname\n", "line 1: not a SHA-256 line"},
      {"# 4 a\n# 5 b\n" + kA + "  b\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n\n" + kA + "  a\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n" + kA + "  b\n", "line 1: the size line names a but the next line names b"},
      {kA + "  a\n" + kB + "  ./a\n", "line 2: a is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = cmd::ParseManifest(c.text);
    // Ends the test here, because error() below may be called only on a failed result.
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().Message(), c.error);
  }
}

class ReadManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = fs::path(::testing::TempDir()) /
            ("manifest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dest_);
    fs::create_directories(dest_);
  }
  void TearDown() override { fs::remove_all(dest_); }
  fs::path dest_;
};

TEST_F(ReadManifestTest, NoneAbsentRefusedOrUnreadable) {
  // The result has two layers: a missing manifest is a success that holds nothing, while a refused
  // or unreadable one is an error, so a caller can tell them apart.
  auto none = cmd::ReadManifest(dest_.string());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  std::ofstream(dest_ / "SHA256SUMS") << "# 1 a\n" << kA << "  a\n";
  auto one = cmd::ReadManifest(dest_.string());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((**one).size(), 1u);

  std::ofstream(dest_ / "SHA256SUMS") << kA << "  ../../etc/passwd\n";
  auto refused = cmd::ReadManifest(dest_.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "line 1: the path leads out of the destination: ../../etc/passwd");

  // A named pipe is not opened to wait for a writer.
  fs::remove(dest_ / "SHA256SUMS");
  // Opening a pipe for reading blocks until a writer comes, so a reader that did not look at the
  // file type first would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo((dest_ / "SHA256SUMS").c_str(), 0600), 0);
  auto pipe = cmd::ReadManifest(dest_.string());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(),
            "read " + (dest_ / "SHA256SUMS").string() + ": not a regular file");
}

}  // namespace
