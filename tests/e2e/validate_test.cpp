// validate --verify over trees that fight back: something other than a file
// where an archive should be, and a signal in the middle of hashing. The
// built program, on a tree fetched from the local sync service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sample_tree.h"
#include "support/e2e.h"
#include "support/sample_service.h"
#include "sync_server.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ValidateHostile : public e2e::SampleServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ServeSample("validate-e2e", 4, 2, 100, 1000));
    e2e::Outcome cran = e2e::RunBinary(GetArgs("cran", server_->URL()));
    ASSERT_EQ(cran.status, 0) << cran.err;
    auto bioc = GetArgs("bioconductor", server_->URL());
    bioc.insert(bioc.end(), {"--versions", "3.15"});
    e2e::Outcome got = e2e::RunBinary(bioc);
    ASSERT_EQ(got.status, 0) << got.err;
  }

  // The package archives in dest_ that `validate <command> --verify` hashes.
  std::vector<std::string> archives(const std::string& command) const {
    std::vector<std::string> found;
    if (command == "cran") {
      for (const auto& rel : sample_.cranPackages) found.push_back(dest_ + "/" + rel);
      return found;
    }
    for (const auto& e : fs::recursive_directory_iterator(dest_ + "/bioc")) {
      if (e.is_regular_file() && e.path().parent_path().filename() == "packages" &&
          e.path().extension() == ".gz")
        found.push_back(e.path().string());
    }
    return found;
  }
};

TEST_F(ValidateHostile, AnArchiveThatIsNoFileIsRefusedUnreadInsteadOfHoldingTheRun) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> put;  // in place of the archive at the path
    const char* link = nullptr;  // the link's target, when it is one: reported, not followed
  };
  const Case cases[] = {
      {"a named pipe without a writer",
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a link to /dev/zero",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }, "/dev/zero"},
      {"a link to /dev/urandom",
       [](const std::string& p) { return ::symlink("/dev/urandom", p.c_str()); }, "/dev/urandom"},
  };
  const std::string archive = archives("cran").front();
  const std::string saved = work_.Path() + "/saved.tar.gz";
  fs::copy_file(archive, saved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(archive);
    ASSERT_EQ(c.put(archive), 0);
    // Blocked in open, or hashing an endless stream, for ever before; with
    // the manifest the get run wrote (every problem in one pass) and
    // without it (the first problem ends the run).
    e2e::Process p;
    ASSERT_TRUE(p.StartBinary(ValidateArgs("cran", {"--packages", "--verify"})));
    e2e::Outcome o = p.WaitAtMost(60s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Found all expected packages\nVerifying package checksums"));
    EXPECT_THAT(o.err,
                HasSubstr(c.link != nullptr ? "1 package archive behind a link, not followed\n"
                                            : "1 package archive damaged\n"));
    const std::string manifest = dest_ + "/SHA256SUMS";
    fs::rename(manifest, manifest + ".away");
    e2e::Process q;
    ASSERT_TRUE(q.StartBinary(ValidateArgs("cran", {"--packages", "--verify"})));
    o = q.WaitAtMost(60s);
    fs::rename(manifest + ".away", manifest);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err,
                HasSubstr("Found all expected packages\nVerifying package checksums\nError: " +
                          (c.link != nullptr
                               ? "open " + archive + ": a link, not followed (-> " + c.link + ")\n"
                               : "read " + archive + ": not a regular file\n")));
    fs::remove(archive);
    fs::copy_file(saved, archive);
  }
  e2e::Outcome valid = e2e::RunBinary(ValidateArgs("cran", {"--verify"}));
  EXPECT_EQ(valid.status, 0) << valid.err;
}

TEST_F(ValidateHostile, SigtermWhileHashingEndsTheRunAtOnce) {
  for (std::string command : {"cran", "bioconductor"}) {
    SCOPED_TRACE(command);
    // Huge sparse archives: hashing them whole would take minutes of
    // reading zeros, and every worker has one to itself.
    for (const auto& archive : archives(command))
      fs::resize_file(archive, std::uintmax_t{256} << 30);
    e2e::Process p;
    ASSERT_TRUE(p.StartBinary(ValidateArgs(command, {"--verify"})));
    ASSERT_TRUE(p.WaitForErr("Verifying package checksums", 60s));
    p.Signal(SIGTERM);
    e2e::Outcome o = p.WaitAtMost(15s);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Error: interrupted\n"));
  }
}

}  // namespace
