// A tree carried to the air-gapped side, checked against the SHA256SUMS that
// travels with it: one validate --verify run finds every damaged and missing
// file of every kind, and its --missing-list, copied again from a good copy,
// makes the tree whole. The built program, on a tree fetched from the local
// sync service.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// The lines of a file, sorted.
std::set<std::string> lines(const std::string& path) {
  std::set<std::string> out;
  std::istringstream in(e2e::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Damage on the medium or in a copy leaves a file with a modification time
// from before SHA256SUMS was written (a file modified after it counts as
// changed since, not damaged): each change below sets the time back, two
// seconds before the file's own, so that a copy by time and size
// (`rsync -a`) still sees the difference.
void keepingTime(const std::string& path, const std::function<void()>& change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  change();
  struct timespec earlier = before.st_mtim;
  earlier.tv_sec -= 2;
  const struct timespec times[2] = {before.st_atim, earlier};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void appendLine(const std::string& path) {
  keepingTime(path, [&] { std::ofstream(path, std::ios::app) << "\n"; });
}

// Changes one byte in the middle; the size stays.
void flipByte(const std::string& path) {
  keepingTime(path, [&] {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const auto middle = f.tellg() / 2;
    f.seekg(middle);
    char c = 0;
    f.get(c);
    f.seekp(middle);
    f.put(static_cast<char>(c ^ 0x20));
  });
}

class ValidateCarried : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServeSample("validate-carried", 4, 2, 100, 1000));
    auto cran = GetArgs("cran", server_->URL());
    cran.insert(cran.end(), {"--include-binaries", "--r-versions", "4.1", "--linux-distros",
                             "jammy", "--windows"});
    e2e::Outcome got = e2e::RunBinary(cran);
    ASSERT_EQ(got.status, 0) << got.err;
    auto bioc = GetArgs("bioconductor", server_->URL());
    bioc.insert(bioc.end(), {"--versions", "3.15"});
    got = e2e::RunBinary(bioc);
    ASSERT_EQ(got.status, 0) << got.err;
    writeManifest();
  }

  // SHA256SUMS for every file of dest_ but the size cache, the program's
  // own files and the backups of the rules.
  void writeManifest() {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name == "SHA256SUMS" || name.starts_with(".vntl-") ||
          name.starts_with("keldane-pm-offline-downloader-cache.") || name.ends_with(".backup"))
        continue;
      paths.push_back(fs::relative(e.path(), dest_).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    std::string text =
        "# vntl-offline-downloader: every file of this mirror, its size and SHA-256; check with: "
        "sha256sum -c SHA256SUMS\n";
    for (const auto& p : paths) {
      text += fmt::format("# {} {}\n{}  {}\n", fs::file_size(dest_ + "/" + p), p, digestOf(p), p);
    }
    std::ofstream(dest_ + "/SHA256SUMS", std::ios::binary) << text;
    listed_ = paths.size();
  }

  // The only file with `name` below dest_/`dir`.
  std::string find(const std::string& dir, const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(dest_ + "/" + dir)) {
      if (e.path().filename() == name) return fs::relative(e.path(), dest_).generic_string();
    }
    ADD_FAILURE() << "no " << name << " below " << dir;
    return "";
  }
  std::string firstBelow(const std::string& dir) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dest_ + "/" + dir)) {
      if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dest_).generic_string());
    }
    std::sort(found.begin(), found.end());
    return found.empty() ? "" : found.front();
  }

  std::string digestOf(const std::string& rel) const {
    const std::string content = e2e::ReadFile(dest_ + "/" + rel);
    util::Sha256 sha;
    sha.Update(content.data(), content.size());
    auto hex = sha.Hex();
    return hex ? *hex : hex.error().Message();
  }

  std::size_t listed_ = 0;
};

TEST_F(ValidateCarried, AWholeTreePassesAndSha256sumAcceptsTheManifest) {
  for (std::string command : {"cran", "bioconductor"}) {
    SCOPED_TRACE(command);
    const std::string list = work_.Path() + "/missing-" + command + ".txt";
    e2e::Outcome o = e2e::RunBinary(ValidateArgs(command, {"--verify", "--missing-list", list}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr(fmt::format(
                           "All {} files SHA256SUMS lists are present and match their digests\n",
                           listed_)));
    EXPECT_TRUE(fs::exists(list));
    EXPECT_EQ(e2e::ReadFile(list), "");
  }
  if (!e2e::HaveProgram("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  e2e::Outcome sums =
      e2e::Run("sh", {"-c", "cd \"$1\" && sha256sum --strict -c SHA256SUMS", "sh", dest_});
  EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
  EXPECT_THAT(sums.out, HasSubstr(sample_.cranPackages.front() + ": OK\n"));
}

TEST_F(ValidateCarried, OneRunFindsEveryDamagedFileAndItsListMakesTheTreeWhole) {
  const std::string good = work_.Path() + "/good";
  fs::copy(dest_, good, fs::copy_options::recursive);

  const std::string checkpoint = "v3/2/checkpoints/" + sample_.checkpointIds.back() + ".json";
  const std::string readme = sample_.cranReadmes.front();
  const std::string package = sample_.cranPackages.front();
  const std::string removed = sample_.cranPackages.back();
  const std::string binary = firstBelow("bin");
  const std::string config = find("bioc", "config.yaml");
  const std::string originalDigest = digestOf(package);
  // Text files get a line more and still decode; archives a changed byte.
  for (const std::string& rel : {checkpoint, std::string("v3/2/checkpoints.json"),
                                 std::string("distros/v1/distros.json"), config})
    appendLine(dest_ + "/" + rel);
  for (const std::string& rel : {readme, package, binary, std::string("sysreqs/v1/latest.tar.gz")})
    flipByte(dest_ + "/" + rel);
  fs::remove(dest_ + "/" + removed);
  const std::set<std::string> broken = {checkpoint,
                                        "v3/2/checkpoints.json",
                                        "distros/v1/distros.json",
                                        config,
                                        readme,
                                        package,
                                        binary,
                                        "sysreqs/v1/latest.tar.gz",
                                        removed};

  const std::string errPkg =
      "Error: specified destination does not contain all R packages for VNTL; use the '-v' flag "
      "for more details\n";
  std::vector<std::string> lists;
  for (std::string command : {"cran", "bioconductor"}) {
    SCOPED_TRACE(command);
    const std::string list = work_.Path() + "/missing-" + command + ".txt";
    lists.push_back(list);
    e2e::Outcome o = e2e::RunBinary(ValidateArgs(command, {"--verify", "--missing-list", list}));
    EXPECT_EQ(o.status, 1) << o.err;
    // The removed archive is found first (cran: by its record; bioconductor:
    // as a file SHA256SUMS lists), the damage when everything is hashed.
    for (const char* group :
         {"1 package archive missing\n", "1 snapshot damaged\n", "3 files damaged\n",
          "1 README damaged\n", "1 package archive damaged\n", "1 binary damaged\n",
          "1 rule file damaged\n"}) {
      EXPECT_THAT(o.err, HasSubstr(group));
    }
    EXPECT_THAT(o.err, HasSubstr("damaged\n" + errPkg));
    EXPECT_EQ(lines(list), broken);

    o = e2e::RunBinary(ValidateArgs(command, {"--verify", "-v"}));
    for (const std::string& rel : broken) EXPECT_THAT(o.err, HasSubstr("  " + rel));
    EXPECT_THAT(o.err,
                HasSubstr(": expected " + originalDigest + ", actual " + digestOf(package) + "\n"));
  }

  // On the connected side: copy again what the list names, with each tool
  // the manual names that is here. A damaged file has the size and time of
  // the good one: rsync must compare contents (--checksum) to copy it.
  const std::string damaged = work_.Path() + "/damaged";
  ASSERT_EQ(e2e::Run("cp", {"-a", dest_, damaged}).status, 0);
  struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Tool> tools = {
      {"rsync", "rsync", {"-a", "--checksum", "--files-from=" + lists[0], good + "/", dest_ + "/"}},
      {"tar",
       "sh",
       {"-c", "tar -C \"$1\" -cf - -T \"$2\" | tar -C \"$3\" -xf -", "sh", good, lists[0], dest_}}};
  int tried = 0;
  for (const Tool& tool : tools) {
    if (!e2e::HaveProgram(tool.name)) continue;
    SCOPED_TRACE(tool.name);
    ++tried;
    fs::remove_all(dest_);
    ASSERT_EQ(e2e::Run("cp", {"-a", damaged, dest_}).status, 0);
    e2e::Outcome copied = e2e::Run(tool.program, tool.args);
    ASSERT_EQ(copied.status, 0) << copied.err;
    for (std::string command : {"cran", "bioconductor"}) {
      SCOPED_TRACE(command);
      const std::string list = work_.Path() + "/after-" + tool.name + ".txt";
      e2e::Outcome o = e2e::RunBinary(ValidateArgs(command, {"--verify", "--missing-list", list}));
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(e2e::ReadFile(list), "");
    }
  }
  if (tried == 0) GTEST_SKIP() << "neither rsync nor tar is installed";
}

}  // namespace
