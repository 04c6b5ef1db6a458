// validate cran and validate bioconductor over small trees built on disk.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/root.h"
#include "cranifest/metadata/checkpoint.h"
#include "getter/cached_downloader.h"
#include "getter/http.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace {

// What one run leaves behind: its exit status and the text of its two streams, kept apart because
// the tests check which stream a message goes to.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs a command inside the test process through cmd::Execute, with string streams in place of the
// terminal. Log output is sent to `out` as well, so `err` holds just what the command writes to
// its error stream.
Outcome execute(std::vector<std::string> args) {
  std::ostringstream out, err;
  util::SetLogOutput(out);
  int status = cmd::Execute(args, out, err);
  // The log must be turned away from `out` before returning, since that stream is destroyed with
  // this call and a later log line would write into it.
  util::SetLogOutput(std::cout);
  return {status, out.str(), err.str()};
}

// Makes the parent directories and replaces any earlier content, so tests use it both to build a
// tree and to damage one. The stream is a temporary that closes at the end of its statement, so
// the content is in the file before the next step.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits with a leading zero for each byte: 0x0a must become "0a". Without the padding a
  // digest could come out shorter than 64 digits and no longer match.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Reads bytes unchanged, so digests and sizes taken from the result match the file. A file that
// cannot be opened reads as empty.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A SHA256SUMS in `dest` for every regular file below it but the manifest
// itself and the lock file.
void writeManifest(const fs::path& dest) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    const std::string name = e.path().filename().string();
    // The comparison is on the file name alone, so a SHA256SUMS deeper in the tree is left out
    // too.
    if (!e.is_regular_file() || name == "SHA256SUMS" || name.starts_with(".vntl-")) continue;
    paths.push_back(fs::relative(e.path(), dest).generic_string());
  }
  // Directory iteration has no fixed order; sorting makes the manifest the same for the same tree.
  std::sort(paths.begin(), paths.end());
  std::string text = "# vntl-offline-downloader: every file of this mirror\n";
  for (const auto& p : paths) {
    const std::string content = readAll(dest / p);
    // Two lines for each file, the size line directly above its digest line. A distros.json
    // holding "42" gives "# 2 distros/v1/distros.json" and then its digest with the same path.
    text += fmt::format("# {} {}\n{}  {}\n", content.size(), p, sha256Hex(content), p);
  }
  std::ofstream(dest / "SHA256SUMS", std::ios::binary) << text;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds one checkpoint record. The name goes both on the action and on its package, and the
// readme stays empty unless given, which means that no README is expected for the package.
metadata::Action action(const std::string& type, const std::string& name, const std::string& ver,
                        const std::string& checksum, const std::string& readme = "") {
  metadata::Action a;
  a.Type = metadata::Text(type);
  a.Name = metadata::Text(name);
  a.Package.Name = metadata::Text(name);
  a.Package.Checksum = metadata::Text(checksum);
  a.Package.Readme = metadata::Text(readme);
  a.Package.Version.Raw = ver;
  a.Package.Version.Set = true;
  (void)a.Package.Version.Parse();
  // Copied after Parse has run, so that the action's own version carries the parsed form as well
  // as the raw text.
  a.Version = a.Package.Version;
  return a;
}

// An index with one entry per (id, date) and a checkpoint file for each.
void writeSnapshots(const fs::path& dir,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::vector<metadata::ActionList>& actions) {
  metadata::CheckpointIndex index;
  // entries[i] and actions[i] belong together, so the caller must pass at least as many action
  // lists as entries; a shorter list would be read past its end.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    metadata::CheckpointIndexEntry e;
    e.Id = entries[i].first;
    // Dereferenced without a check, so the date must be a valid one in the form 2022-01-01; the
    // time of day is added here.
    e.To = *metadata::ParseRFC3339(entries[i].second + "T00:00:00Z");
    index.Checkpoints.push_back(e);
    metadata::Checkpoint cp;
    cp.Id = e.Id;
    cp.Actions = actions[i];
    write(dir / "checkpoints" / (e.Id + ".json"), *cp.ToJson());
  }
  // Written even when there are no entries, which gives a valid index that names no checkpoint.
  write(dir / "checkpoints.json", *index.ToJson());
  // Makes the directories the checks look for, even if they stay empty. No archive or README is
  // written here; the caller adds those to match its actions.
  for (const char* sub : {"packages", "checkpoints", "readme"}) fs::create_directories(dir / sub);
}

// Gives each test a destination of its own, with the sysreqs and distros parts that both commands
// check. cranTree and biocTree add the mirrors, and cran and bioc run the matching command over
// dest_. A test usually builds a tree, damages it and then compares the outcome.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = fs::path(::testing::TempDir()) /
            ("validate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing the tree first also lets a test call SetUp again in the middle of a loop to start
    // over.
    fs::remove_all(dest_);
    fs::create_directories(dest_ / "sysreqs" / "v1");
    // A bare number is a whole JSON document, which is enough for the check that this file
    // decodes.
    write(dest_ / "distros" / "v1" / "distros.json", "42");
  }
  void TearDown() override { fs::remove_all(dest_); }

  // Three installed packages in two checkpoints, with abc in both. The archives are named after
  // the checksum in the record. The archive and delete actions get no file, since a complete tree
  // does not need one for them. None of these checksums has the form of a SHA-256 digest, so
  // --verify can only count them as not checkable.
  void cranTree() {
    write(dest_ / "v3" / "version.txt", "2\n");
    writeSnapshots(dest_ / "v3" / "2", {{"c1", "2022-01-01"}, {"c2", "2022-01-02"}},
                   {{action("install", "abc", "1.0", "aaa"), action("archive", "old", "0.1", "zzz"),
                     action("update", "ggplot2", "3.3.5", "ggg")},
                    {action("install", "abc", "1.0", "aaa"), action("delete", "gone", "1.0", "yyy"),
                     action("install", "zoo", "1.8-9", "zzo")}});
    for (const char* f : {"aaa", "ggg", "zzo"})
      write(dest_ / "v3" / "2" / "packages" / (std::string(f) + ".tar.gz"), "x");
  }
  Outcome cran(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"validate",     "cran",           "--destination",
                                     dest_.string(), "--vntl-version", "2022.07.2"};
    // Extra flags go last, so a test names just what differs from the plain run.
    args.insert(args.end(), extra.begin(), extra.end());
    return execute(args);
  }

  // bioc/v4/2 with 3.15 (bioc, workflows) and 3.14 (bioc), each complete.
  void biocTree() {
    const fs::path v = dest_ / "bioc" / "v4" / "2";
    write(dest_ / "bioc" / "v4" / "version.txt", "2\n");
    write(v / "config.yaml", "release_version: \"3.15\"\n");
    // Unlike the CRAN tree, files here are named after package and version. Only BiocGenerics has
    // a readme text in its record, so only it needs a file in the readme directory; limma must
    // pass without one.
    for (const std::string p : {"3.15/bioc", "3.15/workflows", "3.14/bioc"}) {
      writeSnapshots(v / p, {{"s1", "2022-03-01"}},
                     {{action("install", "BiocGenerics", "0.42.0", "c1", "md"),
                       action("install", "limma", "3.52.1", "c2")}});
      write(v / p / "packages" / "BiocGenerics_0.42.0.tar.gz", "x");
      write(v / p / "packages" / "limma_3.52.1.tar.gz", "x");
      write(v / p / "readme" / "BiocGenerics_0.42.0.md", "x");
    }
  }
  // The version can be set because one test needs a release from before Bioconductor was
  // supported.
  Outcome bioc(std::vector<std::string> extra = {}, const std::string& version = "2022.07.2") {
    std::vector<std::string> args = {"validate",     "bioconductor",   "--destination",
                                     dest_.string(), "--vntl-version", version};
    args.insert(args.end(), extra.begin(), extra.end());
    return execute(args);
  }

  fs::path dest_;
};

const std::string kDamaged =
    "Error: specified destination contains R packages that do not match their checksums; use the "
    "'-v' flag for "
    "more details\n";

// Contents of the archives of the trees that --verify checks.
const std::string kAbc = "abc archive content";
// 307,200 equal bytes and a tail of 23 more. The length is no whole number of kilobytes, so a hash
// that reads in blocks and loses the last, partly filled one gives a wrong digest.
const std::string kGgplot = std::string(300 * 1024, 'g') + "a few blocks of ggplot2";
const std::string kZoo = "zoo archive content";

// A CRAN tree whose records carry SHA-256 checksums: abc is added by both
// checkpoints (one file, hashed once), ggplot2's checksum is in upper case,
// zoo's checksum is no SHA-256 digest and cannot be checked.
class VerifyCranTest : public ValidateTest {
 protected:
  void SetUp() override {
    // The base class clears the destination first, so calling this again undoes any damage a test
    // has done.
    ValidateTest::SetUp();
    write(dest_ / "v3" / "version.txt", "2\n");
    writeSnapshots(dest_ / "v3" / "2", {{"c1", "2022-01-01"}, {"c2", "2022-01-02"}},
                   {{action("install", "abc", "1.0", abcSum),
                     action("archive", "old", "0.1", sha256Hex("old")),
                     action("update", "ggplot2", "3.3.5", upper(sha256Hex(kGgplot)))},
                    {action("install", "abc", "1.0", abcSum),
                     action("delete", "gone", "1.0", sha256Hex("gone")),
                     action("install", "zoo", "1.8-9", zooSum)}});
    write(abcPath(), kAbc);
    write(ggplotPath(), kGgplot);
    write(packages() / (zooSum + ".tar.gz"), kZoo);
  }
  fs::path packages() const { return dest_ / "v3" / "2" / "packages"; }
  fs::path abcPath() const { return packages() / (abcSum + ".tar.gz"); }
  // The file name repeats the checksum as the record spells it, here in upper case, while the
  // digest computed from the content has to match without regard to case.
  fs::path ggplotPath() const { return packages() / (upper(sha256Hex(kGgplot)) + ".tar.gz"); }

  // Both sums are set when the fixture is built, before SetUp uses them for records and file
  // names.
  const std::string abcSum = sha256Hex(kAbc);
  const std::string zooSum = "0123456789abcdef0123456789abcdef";  // 32 digits: not SHA-256
};

// The last line of a passing validate --verify on a tree without SHA256SUMS.
#define kNoManifest                                                                         \
  "No SHA256SUMS in the destination: only the package archives were checked against their " \
  "checksums; a get run writes it\n"

const std::string kInvalid =
    "Error: specified destination does not contain all necessary snapshots or directories for "
    "VNTL; use the '-v' "
    "flag for more details\n";

// The progress lines are expected on the error stream, and the whole text is compared, so an extra
// or missing line fails the test too.
TEST_F(ValidateTest, CranCompleteTreePasses) {
  cranTree();
  Outcome r = cran({"--packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Found all expected directories and snapshots\nValidating all packages exist\nFound "
            "all expected "
            "packages\n");
}

// Each case damages a complete tree in one way and expects the exact text of the first check that
// fails. Some messages name a path relative to the destination and others the full path; {D} marks
// the places where the full destination belongs.
TEST_F(ValidateTest, CranFailingChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no version file", [](const fs::path& d) { fs::remove(d / "v3" / "version.txt"); },
       "Error: open {D}/v3/version.txt: No such file or directory\n"},
      {"no readme dir", [](const fs::path& d) { fs::remove_all(d / "v3" / "2" / "readme"); },
       "could not find directory at destination: v3/2/readme\n" + kInvalid},
      {"readme dir and sysreqs missing: first check wins",
       [](const fs::path& d) {
         // Two faults at once, but the expected text names only the readme directory: the run ends
         // at the first failing check and never gets to sysreqs.
         fs::remove_all(d / "v3" / "2" / "readme");
         fs::remove_all(d / "sysreqs");
       },
       "could not find directory at destination: v3/2/readme\n" + kInvalid},
      {"no sysreqs", [](const fs::path& d) { fs::remove_all(d / "sysreqs"); },
       "could not find directory at destination: {D}/sysreqs/v1\n" + kInvalid},
      {"no distros.json names the directory",
       [](const fs::path& d) { fs::remove(d / "distros" / "v1" / "distros.json"); },
       "could not find directory at destination: {D}/distros/v1\n" + kInvalid},
      {"two missing snapshots",
       [](const fs::path& d) {
         // The directory is made again, empty, so that the directory check passes and the run gets
         // as far as looking for the snapshots. The message lists them by date, not by the ids c1
         // and c2.
         fs::remove_all(d / "v3" / "2" / "checkpoints");
         fs::create_directory(d / "v3" / "2" / "checkpoints");
       },
       "Missing snapshots: [2022-01-01 2022-01-02]\n" + kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back whatever the last case removed. The v3 part is cleared as a whole, so no file of
    // an earlier case can hide damage in the next one.
    fs::remove_all(dest_ / "v3");
    fs::create_directories(dest_ / "sysreqs" / "v1");
    write(dest_ / "distros" / "v1" / "distros.json", "42");
    cranTree();
    c.damage(dest_);
    Outcome r = cran();
    EXPECT_EQ(r.status, 1);
    std::string want = c.err;
    // Replaces every {D}, searching again from the start each time. This ends because the
    // directory name put in does not itself contain {D}.
    for (auto at = want.find("{D}"); at != std::string::npos; at = want.find("{D}"))
      want.replace(at, 3, dest_.string());
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(ValidateTest, CranOddButAcceptedTrees) {
  cranTree();
  // A regular file where the packages directory belongs passes the directory check.
  fs::remove_all(dest_ / "v3" / "2" / "packages");
  // The run below does not ask for --packages, so nothing looks inside packages and the file's
  // mere existence is enough.
  write(dest_ / "v3" / "2" / "packages", "");
  Outcome r = cran();
  EXPECT_EQ(r.status, 0) << r.err;

  // An empty index needs no checkpoint files and no packages.
  fs::remove(dest_ / "v3" / "2" / "packages");
  // This writes an empty index over the old one and makes packages a directory again. The old
  // c1.json and c2.json stay on disk, but the index no longer names them.
  writeSnapshots(dest_ / "v3" / "2", {}, {});
  r = cran({"--packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Found all expected packages"), std::string::npos);

  // Not JSON is reported with the decoder's message.
  write(dest_ / "distros" / "v1" / "distros.json", "{not json");
  r = cran();
  EXPECT_EQ(r.status, 1);
  // Only the file name and the final error are looked for, so the wording of the JSON decoder may
  // change without breaking the test.
  EXPECT_NE(r.err.find("distros.json"), std::string::npos);
  EXPECT_NE(r.err.find(kInvalid), std::string::npos);
}

TEST_F(ValidateTest, CranMissingPackagesCountedOrListed) {
  cranTree();
  // zoo's archive is left in place, so it must not show up in the count or in the list.
  for (const char* f : {"aaa", "ggg"})
    fs::remove(dest_ / "v3" / "2" / "packages" / (std::string(f) + ".tar.gz"));
  const std::string errPkg =
      "Error: specified destination does not contain all R packages for VNTL; use the '-v' flag "
      "for more details\n";
  Outcome r = cran({"--packages"});
  EXPECT_EQ(r.status, 1);
  // abc is added by two checkpoints and counts twice; archive and delete actions need no file.
  EXPECT_NE(r.err.find("Missing 3 packages\n" + errPkg), std::string::npos) << r.err;
  r = cran({"--packages", "-v"});
  // The list holds abc twice as well, once for each checkpoint that adds it, in the order the
  // checkpoints name the packages.
  EXPECT_NE(r.err.find("Missing packages: [abc-1.0 ggplot2-3.3.5 abc-1.0]\n" + errPkg),
            std::string::npos)
      << r.err;
}

TEST_F(ValidateTest, CranRelativeDestinationAndFlagChecks) {
  cranTree();
  const fs::path cwd = fs::current_path();
  // The destination below is a bare directory name, which is found only from its parent. The
  // working directory belongs to the whole process, so it is put back right after the run, before
  // anything is checked.
  fs::current_path(dest_.parent_path());
  Outcome r = execute({"validate", "cran", "--destination", dest_.filename().string(),
                       "--vntl-version", "2022.07.2", "--packages"});
  fs::current_path(cwd);
  EXPECT_EQ(r.status, 0) << r.err;

  r = execute({"validate", "cran", "--vntl-version", "2022.07.2"});
  EXPECT_EQ(r.status, 1);
  // Asking rfind to search at position 0 and expecting 0 means that the text starts with this
  // line; the usage text follows it.
  EXPECT_EQ(r.err.rfind(
                "Error: Please specify the download destination using the --destination flag\n", 0),
            0u);
  EXPECT_NE(r.err.find("validate cran"), std::string::npos) << "usage text follows the flag checks";
}

TEST_F(ValidateTest, BiocCompleteTreeValidatesSubtreesNewestFirst) {
  biocTree();
  Outcome r = bioc({"--packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Releases are taken newest first, and within 3.15 bioc comes before workflows, so the three
  // headings must appear in this order.
  const auto a = r.err.find("Validating snapshots and directories for 3.15/bioc.\n\n");
  const auto b = r.err.find("Validating snapshots and directories for 3.15/workflows.\n\n");
  const auto c = r.err.find("Validating snapshots and directories for 3.14/bioc.\n\n");
  ASSERT_NE(a, std::string::npos) << r.err;
  EXPECT_LT(a, b);
  // npos is the largest position, so a missing heading for 3.15/workflows makes this comparison
  // fail. 3.14/bioc is also looked for by another message below.
  EXPECT_LT(b, c);
  EXPECT_NE(r.err.find("Found all expected packages for 3.14/bioc\n"), std::string::npos);
}

// The tree is never repaired between the steps. Each new damage is caught by a check that runs
// earlier than the last one, so the older damage does not show. The steps therefore walk the
// checks backwards, from packages to version.txt, and their order must be kept.
TEST_F(ValidateTest, BiocFailures) {
  biocTree();
  // The tree is still complete here, so the version alone can be the cause of the failure.
  Outcome r = bioc({}, "1.1.0");
  EXPECT_EQ(r.err.rfind("Error: Bioconductor support not added until VNTL v1.2.0\n", 0), 0u)
      << r.err;

  // One archive and one README are removed from the same subtree. Both are counted and both errors
  // are printed, and the README error is the one that ends the run.
  fs::remove(dest_ / "bioc" / "v4" / "2" / "3.15" / "bioc" / "packages" / "limma_3.52.1.tar.gz");
  fs::remove(dest_ / "bioc" / "v4" / "2" / "3.15" / "bioc" / "readme" / "BiocGenerics_0.42.0.md");
  r = bioc({"--packages"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          "Missing 1 packages for 3.15/bioc\nMissing 1 readmes for 3.15/bioc\n"
          "specified destination does not contain all R packages for VNTL; use the '-v' flag for "
          "more "
          "details\nspecified destination does not contain all R package READMEs for VNTL; use the "
          "'-v' flag for more details\nError: specified destination does not contain all R package "
          "READMEs for VNTL"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("3.15/workflows"), std::string::npos) << "later subtrees are not examined";
  r = bioc({"--packages", "-v"});
  EXPECT_NE(
      r.err.find("Missing packages for 3.15/bioc: [limma-3.52.1]\nMissing readmes for 3.15/bioc: "
                 "[BiocGenerics_0.42.0.md]\n"),
      std::string::npos)
      << r.err;

  // The archive and the README are still missing, yet the message is about sysreqs, which shows
  // that the common checks come before the subtrees.
  fs::remove_all(dest_ / "sysreqs");
  r = bioc();
  EXPECT_NE(r.err.find("Error: Missing system requirements directory or data at " +
                       (dest_ / "sysreqs/v1").string()),
            std::string::npos)
      << r.err;

  fs::remove(dest_ / "bioc" / "v4" / "2" / "config.yaml");
  r = bioc();
  EXPECT_EQ(r.err,
            "Error: Missing config file at " + (dest_ / "bioc/v4/2/config.yaml").string() + "\n");

  // version.txt still says 2, so the command looks for a directory that is gone.
  fs::remove_all(dest_ / "bioc" / "v4" / "2");
  r = bioc();
  EXPECT_EQ(r.err, "Error: manifest path does not exist\n");

  // Without version.txt the command cannot tell which directory to look in, so the run ends with
  // the message of the failed open.
  fs::remove(dest_ / "bioc" / "v4" / "version.txt");
  r = bioc();
  EXPECT_EQ(r.err, "Error: open " + (dest_ / "bioc/v4/version.txt").string() +
                       ": No such file or directory\n");
}

TEST_F(ValidateTest, BiocTreeWithoutIndexesPassesAfterCommonChecks) {
  write(dest_ / "bioc" / "v4" / "version.txt", "2");
  write(dest_ / "bioc" / "v4" / "2" / "config.yaml", "");
  // The release directory exists but has no checkpoints.json, so there is no subtree to validate
  // and --packages finds nothing to look for. The empty config.yaml passes too, since the file is
  // there.
  fs::create_directories(dest_ / "bioc" / "v4" / "2" / "3.16" / "bioc");
  Outcome r = bioc({"--packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Found Bioconductor directory"), std::string::npos);
}

TEST_F(ValidateTest, VerifyFlagHelpOnBothCommands) {
  for (const char* command : {"cran", "bioconductor"}) {
    // No destination is given, and the status is still 0: asking for help comes before the check
    // of the required flags.
    Outcome r = execute({"validate", command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--verify"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "Optionally verify that every package archive matches its SHA-256 checksum; implies "
            "--packages"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Optionally validate that all packages are present"), std::string::npos)
        << r.out;
  }
}

TEST_F(VerifyCranTest, CleanTreePassesWithCounts) {
  Outcome r = cran({"--verify"});  // implies --packages
  EXPECT_EQ(r.status, 0) << r.err;
  // The 2 archives are abc and ggplot2. abc is counted once although both checkpoints add it, and
  // ggplot2 matches in spite of its upper-case checksum. The 1 more is zoo, whose 32 digits are no
  // SHA-256 digest.
  EXPECT_EQ(r.err,
            "Found all expected directories and snapshots\nValidating all packages exist\nFound "
            "all expected "
            "packages\nVerifying package checksums\nAll 2 package archives match their checksums; "
            "1 more had no "
            "SHA-256 checksum to check\n" kNoManifest);
  EXPECT_EQ(r.out, "") << "no progress display unless standard output is a terminal";

  // Without --verify nothing is hashed: damage goes unnoticed.
  write(abcPath(), "tampered");
  r = cran({"--packages"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Verifying"), std::string::npos);
}

TEST_F(VerifyCranTest, DamagedArchivesAreFoundAndNamed) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string victim;    // name-version
    std::string path;      // relative to the destination
    std::string content;   // of the damaged file
    std::string expected;  // checksum as the verbose line shows it
  };
  const std::string abcRel = "v3/2/packages/" + abcSum + ".tar.gz";
  const std::string ggRel = "v3/2/packages/" + upper(sha256Hex(kGgplot)) + ".tar.gz";
  std::string flipped = kAbc;
  // Flips the lowest bit of the fourth byte, which turns the space in "abc archive" into an
  // exclamation mark. The length stays the same, so only hashing the content can tell.
  flipped[3] ^= 0x01;
  const std::vector<Case> cases = {
      {"a flipped byte", [&] { write(abcPath(), flipped); }, "abc-1.0", abcRel, flipped, abcSum},
      {"truncated", [this] { fs::resize_file(ggplotPath(), 1000); }, "ggplot2-3.3.5", ggRel,
       kGgplot.substr(0, 1000), sha256Hex(kGgplot)},
      {"another archive's content", [this] { write(abcPath(), kGgplot); }, "abc-1.0", abcRel,
       kGgplot, abcSum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the whole tree, so that the damage of the last case does not count in this one.
    SetUp();
    c.damage();
    // Without -v the damaged archives are only counted; the second run below names each one with
    // both digests.
    Outcome r = cran({"--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find(
            "Found all expected packages\nVerifying package checksums\nFound 1 damaged packages\n" +
            kDamaged),
        std::string::npos)
        << r.err;
    r = cran({"--verify", "-v"});
    EXPECT_EQ(r.status, 1);
    // The expected digest is shown in lower case even for ggplot2, whose record holds it in upper
    // case, while the path keeps the spelling of the file name.
    EXPECT_NE(r.err.find("Verifying package checksums\nChecksum mismatch for " + c.victim + " at " +
                         c.path + ": expected " + c.expected + ", actual " + sha256Hex(c.content) +
                         "\n" + kDamaged),
              std::string::npos)
        << r.err;
  }
}

TEST_F(VerifyCranTest, MissingArchiveIsReportedByThePresenceCheck) {
  // One file is removed but 2 packages are reported, because both checkpoints add abc.
  fs::remove(abcPath());
  Outcome r = cran({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(
                "Missing 2 packages\nError: specified destination does not contain all R packages"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Verifying"), std::string::npos)
      << "no hashing before the presence checks pass";
}

TEST_F(VerifyCranTest, DirectoryInPlaceOfAnArchiveFailsWithTheFileSystemsMessage) {
  // It passes the presence check but cannot be read, for root too.
  fs::remove(abcPath());
  fs::create_directory(abcPath());
  Outcome r = cran({"--verify"});
  EXPECT_EQ(r.status, 1);
  // Opening a directory for reading succeeds on Linux and only the read fails, so the message
  // starts with "read" and not with "open".
  EXPECT_NE(r.err.find("Verifying package checksums\nError: read " + abcPath().string() +
                       ": Is a directory\n"),
            std::string::npos)
      << r.err;
}

TEST_F(VerifyCranTest, ArchiveWithoutReadPermissionFailsWithTheFileSystemsMessage) {
  // Root reads the file regardless of its permissions.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not deny reads to root";
  fs::permissions(ggplotPath(), fs::perms::none);
  Outcome r = cran({"--verify"});
  fs::permissions(ggplotPath(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.status, 1);
  // Here the open itself is denied, so the message names the open. The archives that matched do
  // not keep the run from ending with this error.
  EXPECT_NE(r.err.find("Error: open " + ggplotPath().string() + ": Permission denied\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ValidateTest, VerifyBiocArchivesNamedAfterNameAndVersion) {
  const fs::path v = dest_ / "bioc" / "v4" / "2";
  write(dest_ / "bioc" / "v4" / "version.txt", "2\n");
  write(v / "config.yaml", "release_version: \"3.15\"\n");
  for (const std::string p : {"3.15/bioc", "3.14/bioc"}) {
    // The contents, and so the digests, differ between the two subtrees although the file names
    // are the same. That is what lets a file from one release be told from its namesake in the
    // other.
    writeSnapshots(v / p, {{"s1", "2022-03-01"}},
                   {{action("install", "BiocGenerics", "0.42.0", sha256Hex("generics " + p), "md"),
                     action("install", "limma", "3.52.1", sha256Hex("limma " + p)),
                     action("install", "old", "0.1", "not-a-sha256-checksum")}});
    write(v / p / "packages" / "BiocGenerics_0.42.0.tar.gz", "generics " + p);
    write(v / p / "packages" / "limma_3.52.1.tar.gz", "limma " + p);
    // Any content will do here: the record's checksum is no SHA-256 digest, so the archive is
    // counted as "1 more" and not compared.
    write(v / p / "packages" / "old_0.1.tar.gz", "anything");
    write(v / p / "readme" / "BiocGenerics_0.42.0.md", "x");
  }
  Outcome r = bioc({"--verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string p : {"3.15/bioc", "3.14/bioc"}) {
    EXPECT_NE(
        r.err.find("Found all expected packages for " + p + "\nVerifying package checksums for " +
                   p + "\nAll 2 package archives match their checksums for " + p +
                   "; 1 more had no SHA-256 checksum to check\n"),
        std::string::npos)
        << r.err;
  }

  // This is the good limma archive of 3.15 in the place of the one from 3.14. The newer release
  // passes first, and the fault is found only against the records of 3.14.
  write(v / "3.14/bioc/packages/limma_3.52.1.tar.gz", "limma 3.15/bioc");
  r = bioc({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          "Verifying package checksums for 3.14/bioc\nFound 1 damaged packages for 3.14/bioc\n" +
          kDamaged),
      std::string::npos)
      << r.err;
  r = bioc({"--verify", "-v"});
  EXPECT_NE(
      r.err.find(
          "Checksum mismatch for limma-3.52.1 at bioc/v4/2/3.14/bioc/packages/limma_3.52.1.tar.gz: "
          "expected " +
          sha256Hex("limma 3.14/bioc") + ", actual " + sha256Hex("limma 3.15/bioc") + "\n" +
          kDamaged),
      std::string::npos)
      << r.err;

  // A missing README still fails first, with its own error.
  fs::remove(v / "3.15/bioc/readme/BiocGenerics_0.42.0.md");
  r = bioc({"--verify"});
  EXPECT_EQ(r.status, 1);
  // 3.15 is examined first and fails at its missing README, so nothing is hashed and the damaged
  // archive in 3.14 is not reached.
  EXPECT_EQ(r.err.find("Verifying"), std::string::npos) << r.err;
}

// With SHA256SUMS, --verify goes through every check whatever the ones before
// it found, and then hashes what is there against the records and the
// manifest.
TEST_F(VerifyCranTest, WithAManifestEveryProblemIsFoundInOnePass) {
  write(dest_ / "sysreqs" / "v1" / "rules.txt", "rules");
  // Written before any damage, so it describes the whole tree. Its 9 files are version.txt,
  // checkpoints.json, two checkpoints, three archives, distros.json and rules.txt.
  writeManifest(dest_);
  const std::string ggRel = "v3/2/packages/" + upper(sha256Hex(kGgplot)) + ".tar.gz";
  const std::string zooRel = "v3/2/packages/" + zooSum + ".tar.gz";
  const std::string abcRel = "v3/2/packages/" + abcSum + ".tar.gz";
  // The directory is empty, so no line of SHA256SUMS mentions it; only the check for directories
  // can find that it is gone.
  fs::remove_all(dest_ / "v3" / "2" / "readme");
  fs::remove(ggplotPath());
  fs::remove(dest_ / zooRel);
  fs::remove(dest_ / "sysreqs" / "v1" / "rules.txt");
  write(abcPath(), "tampered");
  write(dest_ / "distros" / "v1" / "distros.json", "43");  // still JSON: only its digest tells
  // Damage that keeps the modification time from before the manifest: a
  // file modified after it counts as changed since, not as damaged.
  fs::last_write_time(dest_ / "distros" / "v1" / "distros.json",
                      fs::last_write_time(dest_ / "SHA256SUMS") - std::chrono::hours(1));

  // Both files go beside the destination so that they do not become part of the checked tree.
  // TearDown removes only dest_, so the test has to remove them itself.
  const fs::path list = dest_.parent_path() / (dest_.filename().string() + "-missing.txt");
  const fs::path report = dest_.parent_path() / (dest_.filename().string() + "-report.json");
  Outcome r = cran({"--verify", "--missing-list", list.string(), "--report", report.string()});
  EXPECT_EQ(r.status, 1);
  // Groups follow the order in which the problems were found, and the final error is that of the
  // first one, the missing directory. The "Found all expected" lines do not appear, since those
  // checks did not pass.
  EXPECT_EQ(r.err,
            "Validating all packages exist\n"
            "Verifying package checksums and the 9 files SHA256SUMS lists\n"
            "1 directory missing\n"
            "2 package archives missing\n"
            "1 rule file missing\n"
            "1 package archive damaged\n"
            "1 file damaged\n" +
                kInvalid);
  // Damaged paths are listed along with missing ones, because both have to be copied again. Each
  // of the six appears once, in the order found.
  EXPECT_EQ(readAll(list), "v3/2/readme\n" + ggRel + "\n" + zooRel + "\nsysreqs/v1/rules.txt\n" +
                               abcRel + "\ndistros/v1/distros.json\n");
  auto doc = nlohmann::json::parse(readAll(report));
  // Six problems with a path, and the run's own error as the seventh, which has an empty path.
  ASSERT_EQ(doc["problems"].size(), 7u) << doc.dump();
  EXPECT_EQ(doc["problems"][0]["kind"], "missing");
  EXPECT_EQ(doc["problems"][0]["message"], "directory missing: v3/2/readme");
  EXPECT_EQ(doc["problems"][0]["path"], "v3/2/readme");
  EXPECT_EQ(doc["problems"][4]["kind"], "damaged");
  EXPECT_EQ(doc["problems"][4]["path"], abcRel);
  EXPECT_EQ(doc["problems"][6]["path"], "");
  EXPECT_EQ(doc["problems"][6]["kind"], "invalid");  // the run's error, as the front end adds it
  fs::remove(list);
  fs::remove(report);

  r = cran({"--verify", "-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2 package archives missing:\n  " + ggRel + " (ggplot2-3.3.5)\n  " + zooRel +
                       " (zoo-1.8-9)\n"),
            std::string::npos)
      << r.err;
  // abc's entry gives sizes because they differ: 19 bytes were listed and 8 were found.
  // distros.json has 2 bytes before and after, so its line below gives the digests alone.
  EXPECT_NE(r.err.find("1 package archive damaged:\n  " + abcRel + " (abc-1.0): expected " +
                       abcSum + " (" + std::to_string(kAbc.size()) + " bytes), actual " +
                       sha256Hex("tampered") + " (8 bytes)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 file damaged:\n  distros/v1/distros.json: expected " + sha256Hex("42") +
                       ", actual " + sha256Hex("43") + "\n" + kInvalid),
            std::string::npos)
      << r.err;

  // Put back, the tree passes, and says what it checked (zoo's record has
  // no SHA-256 checksum, but SHA256SUMS gives its digest).
  fs::create_directories(dest_ / "v3" / "2" / "readme");
  // The files put back are newer than the manifest, which does not matter as long as their content
  // matches it.
  write(ggplotPath(), kGgplot);
  write(dest_ / zooRel, kZoo);
  write(dest_ / "sysreqs" / "v1" / "rules.txt", "rules");
  write(abcPath(), kAbc);
  write(dest_ / "distros" / "v1" / "distros.json", "42");
  r = cran({"--verify", "--missing-list", list.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "Found all expected directories and snapshots\nValidating all packages exist\nFound all "
      "expected packages\nVerifying package checksums and the 9 files SHA256SUMS lists\nAll 2 "
      "package archives match their checksums\nAll 9 files SHA256SUMS lists are present and "
      "match their digests\n");
  // Checked apart from the content, because readAll returns "" for a missing file too.
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ(readAll(list), "");
  fs::remove(list);
}

TEST_F(VerifyCranTest, AManifestNamingPathsOutsideTheDestinationIsRefusedWhole) {
  // A file beside the destination, listed with its right digest: were the
  // line followed, it would pass.
  const fs::path outside = dest_.parent_path() / (dest_.filename().string() + "-outside");
  write(outside, "outside");
  // Two ways out of the destination: a path that climbs with .. and an absolute one. Each must be
  // refused with its own reason.
  for (const std::string& path : {"../" + outside.filename().string(), outside.string()}) {
    SCOPED_TRACE(path);
    write(dest_ / "SHA256SUMS", "# 7 " + path + "\n" + sha256Hex("outside") + "  " + path + "\n");
    Outcome r = cran({"--verify", "-v"});
    EXPECT_EQ(r.status, 1);
    // The rest of the tree is checked as without a manifest.
    EXPECT_EQ(
        r.err,
        "Found all expected directories and snapshots\nValidating all packages exist\nFound "
        "all expected packages\nVerifying package checksums\n1 file damaged:\n  SHA256SUMS: "
        "line 2: the path " +
            std::string(path.front() == '/' ? "is absolute" : "leads out of the destination") +
            ": " + path +
            "\nError: specified destination contains damaged files; use the '-v' flag for "
            "more details\n");
  }
  fs::remove(outside);
}

TEST_F(ValidateTest, BiocWithAManifestGoesThroughEveryVersionAndType) {
  biocTree();
  writeManifest(dest_);
  const fs::path v = dest_ / "bioc" / "v4" / "2";
  // One fault of a different kind in each of the three subtrees. A run that stopped at the first
  // failing subtree, as the one without a manifest does, would miss two of them.
  fs::remove(v / "3.15/bioc/packages/limma_3.52.1.tar.gz");
  write(v / "3.15/workflows/checkpoints/s1.json", "{not json");
  fs::remove(v / "3.14/bioc/readme/BiocGenerics_0.42.0.md");
  Outcome r = bioc({"--verify"});
  EXPECT_EQ(r.status, 1);
  for (const char* p : {"3.15/bioc", "3.15/workflows", "3.14/bioc"}) {
    EXPECT_NE(r.err.find(std::string("Validating snapshots and directories for ") + p + ".\n\n"),
              std::string::npos)
        << r.err;
  }
  // The missing archive is in the subtree examined first, so its error ends the run, although the
  // snapshot and the README are counted as well.
  EXPECT_NE(r.err.find("1 package archive missing\n1 snapshot damaged\n1 README missing\nError: "
                       "specified destination does not contain all R packages for VNTL"),
            std::string::npos)
      << r.err;
  r = bioc({"--verify", "-v"});
  // The path is followed by the decoder's message, which is left open here.
  EXPECT_NE(r.err.find("1 snapshot damaged:\n  bioc/v4/2/3.15/workflows/checkpoints/s1.json: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 README missing:\n  bioc/v4/2/3.14/bioc/readme/BiocGenerics_0.42.0.md\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ValidateTest, VerifyWithAMissingListChecksTheWholeTreeWithoutAManifest) {
  cranTree();
  fs::remove(dest_ / "v3" / "2" / "packages" / "aaa.tar.gz");
  fs::remove_all(dest_ / "v3" / "2" / "readme");
  const fs::path list = dest_.parent_path() / (dest_.filename().string() + "-missing.txt");
  Outcome r = cran({"--verify", "--missing-list", list.string()});
  EXPECT_EQ(r.status, 1);
  // Two checkpoints add abc, but a whole-tree check notes a path once, so it counts 1 archive
  // where the plain presence check counts a package for each checkpoint. The final error is that
  // of the directory, which was found first.
  EXPECT_EQ(r.err,
            "Validating all packages exist\nVerifying package checksums\n1 directory missing\n1 "
            "package archive missing\n" +
                kInvalid);
  EXPECT_EQ(readAll(list), "v3/2/readme\nv3/2/packages/aaa.tar.gz\n");
}

// A check of the whole tree takes a checkpoint's packages only once the file
// has decoded whole, and of a file that gives `actions` twice only the last
// list.
TEST_F(ValidateTest, WholeTreeTakesThePackagesOfACheckpointThatDecodesWhole) {
  // The tree has no archive for checksum lll, so this package shows up as missing whenever its
  // record is taken. The record for zoo names an archive that is there.
  const std::string lost =
      R"({"type": "install", "package": {"package": "lost", "version": "1.0", "checksum": "lll"}})";
  const std::string zoo =
      R"({"type": "install", "package": {"package": "zoo", "version": "1.8-9", "checksum": "zzo"}})";
  struct Case {
    const char* name;
    std::string checkpoint;  // c2.json
    std::string err;         // what follows the first three lines, when it fails
    std::string list;
  };
  // In the first case the actions are complete but the document breaks off after "id", so the file
  // is damaged and lost must not be reported. The other two give the same two lists in opposite
  // order: the run passes when zoo comes last and fails when lost does.
  const Case cases[] = {
      {"cut short after its actions", R"({"actions": [)" + lost + R"(], "id": )",
       "1 snapshot damaged\nError: specified destination contains damaged files; use the '-v' "
       "flag for more details\n",
       "v3/2/checkpoints/c2.json\n"},
      {"the last list names what is there",
       R"({"actions": [)" + lost + R"(], "actions": [)" + zoo + "]}", "", ""},
      {"the last list names what is missing",
       R"({"actions": [)" + zoo + R"(], "actions": [)" + lost + "]}",
       "1 package archive missing\nError: specified destination does not contain all R packages "
       "for VNTL; use the '-v' flag for more details\n",
       "v3/2/packages/lll.tar.gz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture by hand, as gtest does it only once for each test and not for each row
    // of the table.
    TearDown();
    SetUp();
    cranTree();
    write(dest_ / "v3" / "2" / "checkpoints" / "c2.json", c.checkpoint);
    const fs::path list = dest_.parent_path() / (dest_.filename().string() + "-missing.txt");
    Outcome r = cran({"--verify", "--missing-list", list.string()});
    // An empty list in the table marks the case that has to pass.
    if (c.list.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      // The 3 are aaa and ggg from c1 and zzo from the new c2. None of them is a SHA-256 digest,
      // so no archive counts as matched.
      EXPECT_EQ(
          r.err,
          "Found all expected directories and snapshots\nValidating all packages exist\n"
          "Found all expected packages\nVerifying package checksums\nAll 0 package "
          "archives match their checksums; 3 more had no SHA-256 checksum to check\n" kNoManifest);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "Found all expected directories and snapshots\nValidating all packages "
                "exist\nVerifying package checksums\n" +
                    c.err);
    }
    EXPECT_EQ(readAll(list), c.list);
  }
}

// Without --verify, --missing-list changes nothing the run prints: it
// writes what the failing check found.
TEST_F(ValidateTest, MissingListWithoutVerifyHoldsWhatTheFailingCheckFound) {
  struct Case {
    const char* name;
    // Chooses both the tree that is built and the command that is run.
    bool biocTree;
    std::vector<std::string> flags;
    std::function<void(const fs::path&)> damage;
    // The expected file content. It is empty exactly for the cases in which the run passes.
    std::string list;
  };
  const fs::path b = fs::path("bioc") / "v4" / "2";
  const std::vector<Case> cases = {
      {"a whole tree", false, {"--packages"}, [](const fs::path&) {}, ""},
      {"no version file",
       false,
       {},
       [](const fs::path& d) { fs::remove(d / "v3" / "version.txt"); },
       "v3/version.txt\n"},
      {"no readme dir",
       false,
       {},
       [](const fs::path& d) { fs::remove_all(d / "v3" / "2" / "readme"); },
       "v3/2/readme\n"},
      {"no sysreqs",
       false,
       {},
       [](const fs::path& d) { fs::remove_all(d / "sysreqs"); },
       "sysreqs/v1\n"},
      {"no distros.json",
       false,
       {},
       [](const fs::path& d) { fs::remove(d / "distros" / "v1" / "distros.json"); },
       "distros/v1/distros.json\n"},
      {"distros.json not JSON",
       false,
       {},
       [](const fs::path& d) { write(d / "distros" / "v1" / "distros.json", "{"); },
       "distros/v1/distros.json\n"},
      {"no distros dir",
       false,
       {},
       [](const fs::path& d) { fs::remove_all(d / "distros"); },
       "distros/v1\n"},
      {"two missing snapshots",
       false,
       {},
       [](const fs::path& d) {
         // Only the files are removed. The directory stays, so the directory check passes and the
         // snapshot check is the one that fails.
         fs::remove(d / "v3" / "2" / "checkpoints" / "c1.json");
         fs::remove(d / "v3" / "2" / "checkpoints" / "c2.json");
       },
       "v3/2/checkpoints/c1.json\nv3/2/checkpoints/c2.json\n"},
      {"a checkpoint that does not decode",
       false,
       {"--packages"},
       [](const fs::path& d) { write(d / "v3" / "2" / "checkpoints" / "c2.json", "{"); },
       "v3/2/checkpoints/c2.json\n"},
      {"missing packages, one named twice",
       false,
       {"--packages"},
       [](const fs::path& d) {
         // abc is named by two checkpoints, yet its archive has one line in the list.
         fs::remove(d / "v3" / "2" / "packages" / "aaa.tar.gz");
         fs::remove(d / "v3" / "2" / "packages" / "ggg.tar.gz");
       },
       "v3/2/packages/aaa.tar.gz\nv3/2/packages/ggg.tar.gz\n"},
      {"bioc: no config",
       true,
       {},
       [b](const fs::path& d) { fs::remove(d / b / "config.yaml"); },
       "bioc/v4/2/config.yaml\n"},
      {"bioc: a package and a README",
       true,
       {"--packages"},
       [b](const fs::path& d) {
         // The list has the README before the archive, and this order is part of what is checked.
         fs::remove(d / b / "3.15/bioc/packages/limma_3.52.1.tar.gz");
         fs::remove(d / b / "3.15/bioc/readme/BiocGenerics_0.42.0.md");
       },
       "bioc/v4/2/3.15/bioc/readme/BiocGenerics_0.42.0.md\n"
       "bioc/v4/2/3.15/bioc/packages/limma_3.52.1.tar.gz\n"},
  };
  const fs::path list = dest_.parent_path() / (dest_.filename().string() + "-missing.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.biocTree ? biocTree() : cranTree();
    c.damage(dest_);
    // Removed before the runs, so that finding it afterwards shows that the run with the flag
    // wrote it, even when it is empty.
    fs::remove(list);
    auto run = [&](std::vector<std::string> flags) {
      return c.biocTree ? bioc(flags) : cran(flags);
    };
    // The run without the flag gives the text to compare with. Both runs see the same tree, so any
    // difference in status or messages would come from --missing-list.
    const Outcome without = run(c.flags);
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--missing-list", list.string()});
    const Outcome with = run(flags);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.err, without.err);
    EXPECT_EQ(with.status == 0, c.list.empty());
    ASSERT_TRUE(fs::exists(list));
    EXPECT_EQ(readAll(list), c.list);
  }
  fs::remove(list);
}

}  // namespace

namespace {

const std::string kLinks =
    "Error: specified destination reaches files through symbolic links, which were not followed "
    "(--follow-links follows them); use the '-v' flag for more details\n";

// Counts the opens and reads of a file, as inotify reports them: the events
// of an open are queued before the open returns.
class AccessWatch {
 public:
  // Non-blocking, so that reading an empty queue returns at once instead of waiting for an event.
  // The watch is on the file itself, which means that an open through a symbolic link to it is
  // counted too.
  explicit AccessWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  // The object owns the descriptor and closes it when destroyed; a copy would close it a second
  // time.
  AccessWatch(const AccessWatch&) = delete;
  AccessWatch& operator=(const AccessWatch&) = delete;
  ~AccessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Works() const { return fd_ >= 0; }
  // The events since the last call.
  int Events() {
    int count = 0;
    // Aligned because the bytes are read through inotify_event pointers below.
    alignas(inotify_event) char buf[4096];
    // Reads until the queue is empty, when the read fails and returns -1. What is read here is
    // gone from the queue, so the next call starts counting at zero.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      // Records have no fixed length: a header is followed by `len` bytes of name. The step has to
      // add both, or the next header would be read from the wrong place.
      for (char* p = buf; p < buf + n;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++count;
    }
    return count;
  }

 private:
  int fd_;
};

// A carried tree holding a link to a file outside it and a link to a
// directory outside it, both listed in SHA256SUMS with the right digests:
// neither is read, and neither digest is printed, by either command.
TEST_F(ValidateTest, LinksInACarriedTreeAreReportedAndNotFollowed) {
  // Both trees share one destination, so the same links can be tried with each command.
  cranTree();
  biocTree();
  // Written before the links are made, so their two entries are appended by hand below, with the
  // right size of 10 bytes and the right digest. Nothing but the links themselves can then be the
  // reason for a complaint.
  writeManifest(dest_);
  const fs::path outside = dest_.parent_path() / (dest_.filename().string() + "-outside");
  const std::string secret = "the secret";
  write(outside / "secret", secret);
  fs::create_symlink(outside / "secret", dest_ / "leak");
  fs::create_symlink(outside, dest_ / "updir");
  std::ofstream(dest_ / "SHA256SUMS", std::ios::app)
      << "# 10 leak\n"
      << sha256Hex(secret) << "  leak\n# 10 updir/secret\n"
      << sha256Hex(secret) << "  updir/secret\n";
  // Started after the file was written, so that the setup does not count as an access.
  AccessWatch watch(outside / "secret");
  ASSERT_TRUE(watch.Works());
  const fs::path report = dest_.parent_path() / (dest_.filename().string() + "-report.json");

  // For a file below a linked directory the message names the part of the path that is the link,
  // here updir, and where it points.
  const std::string named =
      "2 files behind links, not followed:\n  leak: a link, not followed (-> " +
      (outside / "secret").string() + ")\n  updir/secret: a link, not followed (updir -> " +
      outside.string() + ")\n" + kLinks;
  for (bool isCran : {true, false}) {
    SCOPED_TRACE(isCran ? "cran" : "bioconductor");
    std::vector<std::string> args = {"--verify", "--report", report.string()};
    Outcome r = isCran ? cran(args) : bioc(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n2 files behind links, not followed\n" + kLinks), std::string::npos)
        << r.err;
    auto doc = nlohmann::json::parse(readAll(report));
    // The two links and the run's own error.
    ASSERT_EQ(doc["problems"].size(), 3u) << doc.dump();
    EXPECT_EQ(doc["problems"][0]["kind"], "link");
    EXPECT_EQ(doc["problems"][1]["message"],
              "file behind a link, not followed: updir/secret: a link, not followed (updir -> " +
                  outside.string() + ")");

    args.push_back("-v");
    r = isCran ? cran(args) : bioc(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    // The manifest holds this digest, so printing it as an expected value would give it away just
    // as hashing the file would.
    EXPECT_EQ(r.err.find(sha256Hex(secret)), std::string::npos) << r.err;
  }
  // Covers four runs, two for each command, without a single open or read of the file outside.
  EXPECT_EQ(watch.Events(), 0);

  // Followed on request, the links lead to files with the digests listed.
  Outcome r = cran({"--verify", "--follow-links"});
  EXPECT_EQ(r.status, 0) << r.err;
  // This also shows that the watch does report accesses, so the zero above means that nothing
  // touched the file.
  EXPECT_GT(watch.Events(), 0);
  fs::remove_all(outside);
  fs::remove(report);
}

// A mirror whose packages directory lies on another disk, reached through
// a directory link: refused as links without --follow-links, whole with it;
// with a manifest and without one.
TEST_F(VerifyCranTest, APackagesDirectoryBehindALinkPassesWithFollowLinks) {
  // Lists 8 files: version.txt, the index, two checkpoints, three archives and distros.json.
  writeManifest(dest_);
  const fs::path disk = dest_.parent_path() / (dest_.filename().string() + "-disk2");
  // The new place is in the same temporary directory, so a rename is enough. packages() still
  // gives the old path, where the link is put next.
  fs::rename(packages(), disk);
  fs::create_symlink(disk, packages());

  Outcome r = cran({"--verify"});
  EXPECT_EQ(r.status, 1);
  // Each archive is counted once, although abc is named by both checkpoints.
  EXPECT_NE(r.err.find("\n3 package archives behind links, not followed\n" + kLinks),
            std::string::npos)
      << r.err;
  r = cran({"--verify", "--follow-links"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("All 8 files SHA256SUMS lists are present and match their digests\n"),
            std::string::npos)
      << r.err;

  // Without a manifest the paths come from the records alone, and they lead through the same link.
  // The message names the link even though -v is not given.
  fs::remove(dest_ / "SHA256SUMS");
  r = cran({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": a link, not followed (v3/2/packages -> " + disk.string() + ")\n"),
            std::string::npos)
      << r.err;
  r = cran({"--verify", "--follow-links"});
  EXPECT_EQ(r.status, 0) << r.err;
  fs::remove_all(disk);
}

// Paths a manifest gives reach the terminal escaped, whatever bytes they
// hold.
TEST_F(ValidateTest, PathsFromAManifestArePrintedEscaped) {
  cranTree();
  writeManifest(dest_);
  // The first name holds raw ESC and BEL bytes. The second line starts with a backslash, which is
  // how sha256sum marks an escaped name, so \n in it stands for a line feed. Neither file exists,
  // which makes the run print both names as missing.
  std::ofstream(dest_ / "SHA256SUMS", std::ios::app)
      << sha256Hex("x") << "  title\x1b]0;owned\x07\n\\" << sha256Hex("x") << "  new\\nline\n";
  Outcome r = cran({"--verify", "-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2 files missing:\n  title\\x1b]0;owned\\x07\n  new\\nline\n"),
            std::string::npos)
      << r.err;
  // Looks for the raw byte anywhere in the output, so no other message may let it through either.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// A path made from the tree's own text (its major version) reaches the
// terminal escaped too, in the message of the first failing check and among
// the problems of the whole tree.
TEST_F(ValidateTest, PathsMadeFromTheTreesTextArePrintedEscaped) {
  cranTree();
  // The text of this file becomes part of the path v3/<version>, so its control bytes get into
  // messages about directories that do not exist.
  write(dest_ / "v3" / "version.txt", "2\x1b]0;owned\x07\n");
  const fs::path list = dest_.parent_path() / (dest_.filename().string() + "-missing.txt");
  // The first set of flags ends the run at the first failing check, and the second goes through
  // the whole tree; the two print their paths in different ways.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--packages"},
        std::vector<std::string>{"--verify", "-v", "--missing-list", list.string()}}) {
    SCOPED_TRACE(args.front());
    Outcome r = cran(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("v3/2\\x1b]0;owned\\x07"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
  fs::remove(list);
}

// The same in a command's final error: a package name from a Bioconductor
// checkpoint too long for a file name.
TEST_F(ValidateTest, AFinalErrorNamingTheTreesTextIsPrintedEscaped) {
  biocTree();
  const fs::path p = dest_ / "bioc" / "v4" / "2" / "3.14" / "bioc";
  // 10 bytes of control sequence and 300 letters make 310, more than the 255 bytes that common
  // Linux file systems allow for one name. Looking for the file then fails with an error other
  // than "not found", so the run ends with that error instead of counting a missing package.
  const std::string name = "\x1b]0;owned\x07" + std::string(300, 'n');
  // Only 3.14/bioc is changed, and it is examined last, so the subtrees before it pass.
  writeSnapshots(p, {{"s1", "2022-03-01"}}, {{action("install", name, "1.0", "c1")}});
  Outcome r = bioc({"--packages"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: error validating checkpoint file " + p.string() +
                       "/packages/\\x1b]0;owned\\x07nnn"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// Stray files with a TAB, a CR, a line feed or a backslash in their names
// go into the manifest the get run writes, and the good tree passes.
TEST_F(ValidateTest, AGoodTreeWithStrayFilesOfAnyNamePasses) {
  cranTree();
  for (const std::string name :
       {"tab\there", "cr\rinside", "ends-in-cr\r", "new\nline", "back\\slash"})
    write(dest_ / "v3" / name, name);
  auto engine = getter::NewCachedDownloader(getter::NewHttpClient());
  // The manifest comes from the downloader's own writer and not from writeManifest above, which
  // puts names into its lines as they are; a line feed in a name would break such a line in two.
  ASSERT_TRUE(engine->WriteManifest(dest_.string()));
  Outcome r = cran({"--verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 13 is the 8 files of the plain tree, distros.json among them, and the 5 stray ones.
  EXPECT_NE(r.err.find("All 13 files SHA256SUMS lists are present and match their digests\n"),
            std::string::npos)
      << r.err;
  fs::remove(dest_ / "v3" / "new\nline");
  r = cran({"--verify", "-v"});
  EXPECT_EQ(r.status, 1);
  // The missing file is printed with its line feed as \n, so its name stays on one line.
  EXPECT_NE(r.err.find("1 file missing:\n  v3/new\\nline\n"), std::string::npos) << r.err;
}

}  // namespace
