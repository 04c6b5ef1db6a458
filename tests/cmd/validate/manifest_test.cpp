// Reading SHA256SUMS, the manifest the validate commands check a carried tree
// against: what it gives, and every line it refuses.

#include "cmd/validate/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "getter/cached_downloader.h"
#include "getter/http.h"
#include "manifest_text.h"
#include "support/e2e.h"
#include "support/files.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

namespace {

const std::string kA = std::string(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ManifestText, EntriesWithTheirSizesAndDigests) {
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
  auto entries = testing_manifest::ReadManifestText(text);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, "v3/2/packages/x.tar.gz");
  EXPECT_EQ((*entries)[0].size, 37140);
  EXPECT_EQ(util::HexDigest((*entries)[0].digest), kA);
  EXPECT_EQ((*entries)[1].path, "distros/v1/a b.json");
  EXPECT_EQ((*entries)[1].size, -1);
  EXPECT_EQ(util::HexDigest((*entries)[1].digest), kB);

  auto empty = testing_manifest::ReadManifestText("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ManifestText, RefusesPathsOutsideTheDestinationAndLinesOutOfForm) {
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
      {kA + std::string("  a\0b\n", 6), std::string("line 1: the path has a NUL byte: a\\x00b")},
      {std::string(63, 'a') + "  short-digest\n", "line 1: not a SHA-256 line"},
      {kA + "x  no-space-after-the-digest\n", "line 1: not a SHA-256 line"},
      // Escapes sha256sum does not write, and a name that escapes nothing.
      {"\\" + kA + "  tab\\tname\n", "line 1: not a SHA-256 line"},
      {"\\" + kA + "  ends-in\\\n", "line 1: not a SHA-256 line"},
      {"\\" + kA + "  \n", "line 1: not a SHA-256 line"},
      {"\\" + kA + "  \\n/..\n", "line 1: the path leads out of the destination: \\n/.."},
      // A path given in a message cannot reach the terminal as control bytes.
      {kA + "  /\x1b]0;owned\x07\n", "line 1: the path is absolute: /\\x1b]0;owned\\x07"},
      {"# 4 a\x1b[2J\n" + kA + "  b\n",
       "line 1: the size line names a\\x1b[2J but the next line names b"},
      {"# 4 a\n# 5 b\n" + kA + "  b\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n\n" + kA + "  a\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n", "line 1: the size line is not followed by its digest line"},
      {"# 4 a\n" + kA + "  b\n", "line 1: the size line names a but the next line names b"},
      {kA + "  a\n" + kB + "  ./a\n", "line 2: a is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = testing_manifest::ReadManifestText(c.text);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().Message(), c.error);
  }
}

// Every form sha256sum -c reads: escaped names (as sha256sum writes them),
// CRLF line ends, names with a TAB or a CR inside, a single space or blanks
// before the digest.
TEST(ManifestText, ReadsEveryFormSha256sumReads) {
  struct Case {
    std::string line;
    std::string path;
    std::int64_t size = -1;
  };
  const Case cases[] = {
      {kA + "  plain\r\n", "plain"},
      {"# 7 crlf\r\n" + kA + "  crlf\r\n", "crlf", 7},
      {kA + "  tab\there\n", "tab\there"},
      {kA + "  cr\rinside\n", "cr\rinside"},
      {"\\" + kA + "  back\\\\slash\n", "back\\slash"},
      {"\\" + kA + "  new\\nline\n", "new\nline"},
      {"\\" + kA + "  ends-in-cr\\r\n", "ends-in-cr\r"},
      {"# 3 new\\nline\\\\\n\\" + kA + "  new\\nline\\\\\n", "new\nline\\", 3},
      {"\\" + kA + "  crlf\\\\\r\n", "crlf\\"},
      {kA + " one-space\n", "one-space"},
      {"  \t" + kA + "  indented\n", "indented"},
      {kA + " *binary\\not-escaped\n", "binary\\not-escaped"},
      {kA + "  \x1b[31mred\n", "\x1b[31mred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entries = testing_manifest::ReadManifestText(c.line);
    ASSERT_TRUE(entries) << entries.error().Message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].path, c.path);
    EXPECT_EQ((*entries)[0].size, c.size);
    EXPECT_EQ(util::HexDigest((*entries)[0].digest), kA);
  }
}

TEST(ManifestText, ALineLongerThanAnyPathIsRefusedAtOnce) {
  const std::string longest(cmd::kLongestManifestLine - 66, 'p');
  auto fits = testing_manifest::ReadManifestText(kA + "  " + longest + "\n");
  ASSERT_TRUE(fits) << fits.error().Message();
  for (const std::string& text : {kA + "  a\n" + kA + "  " + longest + "p\n",
                                  kA + "  a\n" + std::string(cmd::kLongestManifestLine + 1, '#')}) {
    auto refused = testing_manifest::ReadManifestText(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              fmt::format("line 2: longer than a manifest line can be ({} bytes)",
                          cmd::kLongestManifestLine));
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
  ASSERT_EQ(::mkfifo((dest_ / "SHA256SUMS").c_str(), 0600), 0);
  auto pipe = cmd::ReadManifest(dest_.string());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(),
            "read " + (dest_ / "SHA256SUMS").string() + ": not a regular file");
}

}  // namespace

namespace {

// The largest resident size this process has had, in KiB.
long peakResidentKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A manifest followed by a hole of 2 GiB (no disk is used for it): the
// first line of the hole is refused as soon as it is longer than a line can
// be, without the file's size ever being taken into memory.
TEST_F(ReadManifestTest, AManifestWithAHugeLineIsRefusedWithoutTakingItsSize) {
  const std::string path = (dest_ / "SHA256SUMS").string();
  std::ofstream(path) << "# 1 a\n" << kA << "  a\n";
  ASSERT_EQ(::truncate(path.c_str(), 2LL << 30), 0);
  const long before = peakResidentKiB();
  auto refused = cmd::ReadManifest(dest_.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("line 3: longer than a manifest line can be ({} bytes)",
                        cmd::kLongestManifestLine));
  // A few blocks and the entries at most; the file would be 2 GiB.
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024);
}

}  // namespace

namespace {

std::string sha256Hex(std::string_view data) {
  util::Sha256 sha;
  sha.Update(data.data(), data.size());
  return sha.Hex().value_or("");
}

std::string readAll(const fs::path& path) { return e2e::ReadFile(path.string()); }

// Names a stray file in a mirror may have, each holding its own name.
const std::vector<std::string> kNames = {
    "plain",       "tab\there",   "cr\rinside",     "ends-in-cr\r", "new\nline",
    "back\\slash", "all\\\n\r\t", "dir\nname/file", "esc\x1b[2J",
};

// The name with every file of `dest` the manifest lists, and its digest.
void expectEveryName(const fs::path& dest, bool withSizes) {
  auto manifest = cmd::ReadManifest(dest.string());
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_TRUE(*manifest);
  EXPECT_EQ((*manifest)->size(), kNames.size());
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    auto found = (*manifest)->Find(name);
    ASSERT_TRUE(found);
    const cmd::ManifestEntry entry = (**manifest)[*found];
    EXPECT_EQ(util::HexDigest(entry.digest), sha256Hex(name));
    EXPECT_EQ(entry.size, withSizes ? static_cast<std::int64_t>(name.size()) : -1);
  }
}

class ManifestNamesTest : public ReadManifestTest {
 protected:
  void SetUp() override {
    ReadManifestTest::SetUp();
    for (const std::string& name : kNames) {
      fs::create_directories((dest_ / name).parent_path());
      std::ofstream(dest_ / name, std::ios::binary) << name;
    }
  }
  util::Status writeManifest() {
    auto engine = getter::NewCachedDownloader(getter::NewHttpClient());
    auto written = engine->WriteManifest(dest_.string());
    if (!written) return std::unexpected(written.error());
    return {};
  }
  e2e::Outcome inDest(const std::string& script) {
    return e2e::Run("sh", {"-c", "cd \"$1\" && " + script, "sh", dest_.string()});
  }
};

TEST_F(ManifestNamesTest, WrittenByGetAsSha256sumWritesThemAndReadBack) {
  ASSERT_TRUE(writeManifest());
  expectEveryName(dest_, /*withSizes=*/true);
  const std::string text = readAll(dest_ / "SHA256SUMS");
  EXPECT_NE(text.find("\\" + sha256Hex("new\nline") + "  new\\nline\n"), std::string::npos);
  EXPECT_NE(text.find("# 11 ends-in-cr\\r\n\\" + sha256Hex("ends-in-cr\r") + "  ends-in-cr\\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n" + sha256Hex("tab\there") + "  tab\there\n"), std::string::npos);

  if (!e2e::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  e2e::Outcome checked = inDest("sha256sum --strict -c SHA256SUMS");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // Line for line what sha256sum writes for each name.
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    e2e::Outcome own =
        e2e::Run("sh", {"-c", "cd \"$1\" && sha256sum -- \"$2\"", "sh", dest_.string(), name});
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_NE(text.find("\n" + own.out), std::string::npos) << own.out;
  }
}

TEST_F(ManifestNamesTest, AManifestSha256sumWroteAndACrlfCopyAreRead) {
  if (!e2e::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  e2e::Outcome own = inDest(
      "find . -type f -print0 | sort -z | xargs -0 sha256sum > ../sums-$$ && mv ../sums-$$ "
      "SHA256SUMS");
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_NE(readAll(dest_ / "SHA256SUMS").find("\\"), std::string::npos);
  expectEveryName(dest_, /*withSizes=*/false);

  ASSERT_TRUE(writeManifest());
  std::string crlf;
  for (char c : readAll(dest_ / "SHA256SUMS"))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::ofstream(dest_ / "SHA256SUMS", std::ios::binary | std::ios::trunc) << crlf;
  expectEveryName(dest_, /*withSizes=*/true);
  e2e::Outcome checked = inDest("sha256sum --strict -c SHA256SUMS");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

}  // namespace
