// One run at a time per destination, end to end: the built program against
// the local sync service, with the destination's lock held by the test
// itself (as another run holds it: flock on D/.vntl-lock with its process
// ID in the file) or by another run of the program.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

using e2e::ReadFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The lock of `dir` held by this process the way a run of the program
// holds it, until Release or the end of the object.
class HeldLock {
 public:
  // `operation` is LOCK_EX or LOCK_SH; `flags` open the lock file.
  HeldLock(const std::string& dir, int operation, int flags = O_RDWR | O_CREAT) {
    fd_ = ::open((dir + "/.vntl-lock").c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::flock(fd_, operation | LOCK_NB) != 0) {
      Release();
      return;
    }
    if (operation == LOCK_EX && (flags & O_RDWR) != 0) {
      const std::string id = std::to_string(::getpid()) + "\n";
      taken_ = ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, id.data(), id.size(), 0) > 0;
    } else {
      taken_ = true;
    }
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool Taken() const { return taken_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

std::string pidText(pid_t pid) { return "(process " + std::to_string(pid) + ")"; }

class DestinationLock : public e2e::SampleServiceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(ServeSample("lock-e2e", 6, 2, 100, 2000)); }

  std::vector<std::string> get(const std::string& command, std::vector<std::string> more = {}) {
    auto args = GetArgs(command, server_->URL());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A complete CRAN tree in dest_.
  void fill() {
    e2e::Outcome o = e2e::RunBinary(get("cran"), Options());
    ASSERT_EQ(o.status, 0) << o.err;
  }

  void expectTheCranTree() {
    for (const auto& rel : sample_.cranPackages)
      EXPECT_EQ(ReadFile(dest_ + "/" + rel), ReadFile(tree_ + "/" + rel)) << rel;
  }

  std::string busyGet() const {
    return "Error: another run is using the destination " + dest_ + " " + pidText(::getpid()) +
           "; wait for it to end, or pass --wait\n";
  }
};

TEST_F(DestinationLock, AGetRunIntoABusyDestinationIsRefusedBeforeAnyRequest) {
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  HeldLock held(dest_, LOCK_EX);
  ASSERT_TRUE(held.Taken());
  for (const auto& args : {get("cran"), get("bioconductor"), get("cran", {"--dryrun"}),
                           get("bioconductor", {"--dryrun"}),
                           get("cran", {"--skip-source", "--include-binaries", "--r-versions",
                                        "4.1", "--windows", "--dryrun"})}) {
    SCOPED_TRACE(args[1] + " " + args.back());
    e2e::Outcome o = e2e::RunBinary(args, Options());
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(busyGet()));
    EXPECT_THAT(o.err, Not(HasSubstr("Usage:")));
  }
  // The binary run asked for the catalogue to check its flags; nothing
  // else was asked for, and nothing was written.
  for (const auto& line : server_->RequestLog()) EXPECT_EQ(line, "GET /distros/v1/distros.json");
  EXPECT_THAT(e2e::ListDir(dest_), ::testing::ElementsAre(".vntl-lock"));
}

TEST_F(DestinationLock, GetCranAndGetBioconductorIntoOneDestinationRunOneAtATime) {
  // get cran is held up at its first request; a killed run leaves the
  // destination free.
  server_->SetFault("/v3/version.txt", {.delay = std::chrono::seconds(10)});
  e2e::Process first;
  ASSERT_TRUE(first.StartBinary(get("cran"), Options()));
  ASSERT_TRUE(e2e::WaitForRequest(*server_, "/v3/version.txt"));
  e2e::Outcome second = e2e::RunBinary(get("bioconductor"), Options());
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: another run is using the destination " + dest_ + " " +
                                    pidText(first.Pid()) + "; wait for it to end"));
  EXPECT_EQ(server_->Requests("GET", "/bioc/v4/version.txt"), 0);

  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait().status, 128 + SIGKILL);
  server_->ClearFaults();
  e2e::Outcome again = e2e::RunBinary(get("cran"), Options());
  ASSERT_EQ(again.status, 0) << again.err;
  expectTheCranTree();
  // The lock stays where it is, naming no process once its run has ended.
  EXPECT_TRUE(fs::is_regular_file(dest_ + "/.vntl-lock"));
  EXPECT_EQ(ReadFile(dest_ + "/.vntl-lock"), "");
}

TEST_F(DestinationLock, WaitWaitsForTheHolderToEndThenRuns) {
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  HeldLock held(dest_, LOCK_EX);
  ASSERT_TRUE(held.Taken());
  e2e::Process p;
  ASSERT_TRUE(p.StartBinary(get("cran", {"--wait"}), Options()));
  ASSERT_TRUE(p.WaitForErr("Waiting for another run using the destination " + dest_ + " " +
                           pidText(::getpid()) + " to end\n"));
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
  held.Release();
  e2e::Outcome o = p.Wait();
  ASSERT_EQ(o.status, 0) << o.err;
  expectTheCranTree();
}

TEST_F(DestinationLock, ASignalEndsTheWait) {
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  HeldLock held(dest_, LOCK_EX);
  ASSERT_TRUE(held.Taken());
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    e2e::Process p;
    ASSERT_TRUE(p.StartBinary(get("bioconductor", {"--wait"}), Options()));
    ASSERT_TRUE(p.WaitForErr("Waiting for another run"));
    p.Signal(signal);
    EXPECT_EQ(p.Wait().status, 128 + signal);
  }
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
}

TEST_F(DestinationLock, ValidateSharesTheTreeWithValidateButNotWithAGetRun) {
  fill();
  {
    HeldLock get(dest_, LOCK_EX);
    ASSERT_TRUE(get.Taken());
    for (const std::string command : {"cran", "bioconductor"}) {
      e2e::Outcome o = e2e::RunBinary(ValidateArgs(command), Options());
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err,
                  HasSubstr("Error: another run is changing the destination " + dest_ + " " +
                            pidText(::getpid()) + "; validate it after that run has ended\n"));
    }
  }
  // Another validate run holds it: a validate run goes ahead, a get run
  // does not (and names no process: only a get run writes its ID).
  HeldLock validate(dest_, LOCK_SH);
  ASSERT_TRUE(validate.Taken());
  e2e::Outcome o = e2e::RunBinary(ValidateArgs("cran", {"--packages"}), Options());
  EXPECT_EQ(o.status, 0) << o.err;
  e2e::Outcome g = e2e::RunBinary(get("cran"), Options());
  EXPECT_EQ(g.status, 1);
  EXPECT_THAT(g.err, HasSubstr("Error: another run is using the destination " + dest_ +
                               "; wait for it to end, or pass --wait\n"));
}

TEST_F(DestinationLock, ValidateOnATreeItCannotWriteGoesOnWithoutALock) {
  fill();
  ASSERT_EQ(::unlink((dest_ + "/.vntl-lock").c_str()), 0);
  // Root ignores permission bits: the tree then belongs to nobody, who
  // runs the validation.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(work_.Path().c_str(), 0755), 0);
    ASSERT_EQ(::lchown(dest_.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(dest_))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
  auto validate = [&] {
    auto args = ValidateArgs("cran", {"--packages"});
    if (!root) return e2e::RunBinary(args, Options());
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VNTL_BINARY});
    return e2e::Run("setpriv", args, Options());
  };
  ASSERT_EQ(::chmod(dest_.c_str(), 0555), 0);

  e2e::Outcome o = validate();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Found all expected packages"));
  EXPECT_FALSE(fs::exists(dest_ + "/.vntl-lock"));

  // A lock file carried along with the tree is still honoured.
  ASSERT_EQ(::chmod(dest_.c_str(), 0755), 0);
  {
    HeldLock make(dest_, LOCK_EX);
    ASSERT_TRUE(make.Taken());
  }
  ASSERT_EQ(::chmod((dest_ + "/.vntl-lock").c_str(), 0444), 0);
  if (root) {
    ASSERT_EQ(::lchown((dest_ + "/.vntl-lock").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(dest_.c_str(), 0555), 0);
  {
    HeldLock get(dest_, LOCK_EX, O_RDONLY);
    ASSERT_TRUE(get.Taken());
    e2e::Outcome refused = validate();
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: another run is changing the destination " + dest_));
  }
  e2e::Outcome free = validate();
  EXPECT_EQ(free.status, 0) << free.err;
  ASSERT_EQ(::chmod(dest_.c_str(), 0755), 0);
}

TEST_F(DestinationLock, ALockFileThatIsNoRegularFileIsRefused) {
  ASSERT_TRUE(util::MakeDirs(dest_).has_value());
  const std::string elsewhere = work_.Path() + "/elsewhere";
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dest_ + "/.vntl-lock").c_str()), 0);
  for (const auto& args : {get("cran"), ValidateArgs("cran")}) {
    e2e::Outcome o = e2e::RunBinary(args, Options());
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("Error: refusing the lock file " + dest_ +
                                 "/.vntl-lock: it is not a regular file\n"));
  }
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
}

}  // namespace
