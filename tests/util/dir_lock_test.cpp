/*
 * Checks the lock on a directory, kept in a file inside it: who excludes whom, which process the
 * file names as holder, and which files are refused as lock files. A DirLock is opened first and
 * then tried; TryLock returns false instead of waiting when another object holds the lock. The
 * lock ends with its object, so the tests end a run by closing a scope or by moving the object
 * into a short-lived one.
 */
#include "util/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "util/fs.h"
#include "util/read_file.h"

namespace util {
namespace {

using Access = DirLock::Access;
using Mode = DirLock::Mode;

// Two DirLock objects open the file separately, so they contend like two
// processes do.
class DirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vntl-dir-lock-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  std::string lockPath() const { return dir_.Path() + "/.vntl-lock"; }
  DirLock open(Access access = Access::readWrite) {
    auto lock = DirLock::Open(dir_.Path(), access);
    EXPECT_TRUE(lock) << lock.error().Message();
    return std::move(*lock);
  }
  bool tryLock(DirLock& lock, Mode mode) {
    auto taken = lock.TryLock(mode);
    EXPECT_TRUE(taken) << taken.error().Message();
    // An error is recorded as a failure and then read as not taken, so a test that expects false
    // cannot pass because of an error.
    return taken.value_or(false);
  }

  TempDir dir_;
};

TEST_F(DirLockTest, ExclusiveExcludesEveryoneSharedOnlyExclusive) {
  struct Case {
    Mode held;
    Mode wanted;
    bool taken;
  };
  for (const Case& c :
       {Case{Mode::exclusive, Mode::exclusive, false}, Case{Mode::exclusive, Mode::shared, false},
        Case{Mode::shared, Mode::exclusive, false}, Case{Mode::shared, Mode::shared, true}}) {
    SCOPED_TRACE(::testing::Message() << "held " << static_cast<int>(c.held) << " wanted "
                                      << static_cast<int>(c.wanted));
    {
      DirLock first = open();
      ASSERT_TRUE(tryLock(first, c.held));
      DirLock second = open();
      EXPECT_EQ(tryLock(second, c.wanted), c.taken);
      // Held must agree with what TryLock returned, for a refusal as well.
      EXPECT_EQ(second.Held(), c.taken);
    }
    // Released with the objects: the next run takes it alone.
    DirLock next = open();
    EXPECT_TRUE(tryLock(next, Mode::exclusive));
  }
}

TEST_F(DirLockTest, TheExclusiveHolderNamesItselfUntilItEnds) {
  {
    DirLock holder = open();
    ASSERT_TRUE(tryLock(holder, Mode::exclusive));
    DirLock turnedAway = open();
    ASSERT_FALSE(tryLock(turnedAway, Mode::shared));
    // A refused attempt is enough to learn who is in the way. Both objects live in this process,
    // so the holder's id is the test's own.
    EXPECT_EQ(turnedAway.RecordedHolder(), ::getpid());
    EXPECT_EQ(ReadFile(lockPath()).value_or(""), std::to_string(::getpid()) + "\n");
  }
  // Ended: no process is named any more.
  EXPECT_EQ(ReadFile(lockPath()).value_or("x"), "");
  // The lock file stays behind but empty; the fallback "x" above makes an unreadable file fail the
  // check. An empty file reads as holder 0.
  EXPECT_EQ(open().RecordedHolder(), 0);
}

TEST_F(DirLockTest, ASharedHolderClearsAnIdLeftByAKilledHolder) {
  std::ofstream(lockPath()) << "4242\n";
  DirLock reader = open();
  EXPECT_EQ(reader.RecordedHolder(), 4242);
  // Only the text is left over, with no lock behind it, so the shared lock is granted and the old
  // id is cleared. Otherwise the writer below would be told that 4242 is in its way, while it is
  // the reader.
  ASSERT_TRUE(tryLock(reader, Mode::shared));
  DirLock writer = open();
  ASSERT_FALSE(tryLock(writer, Mode::exclusive));
  EXPECT_EQ(writer.RecordedHolder(), 0);
}

TEST_F(DirLockTest, UnreadableIdsNameNoProcess) {
  // An id counts only as a positive decimal number with a newline after it: "12" without one gives
  // 0, and so do "12x", "-5" and "0".
  for (const std::string text : {"", "\n", "abc\n", "-5\n", "0\n", "12", "12x\n"}) {
    std::ofstream(lockPath(), std::ios::trunc) << text;
    EXPECT_EQ(open().RecordedHolder(), 0) << text;
  }
}

TEST_F(DirLockTest, ALockFileReplacedWhileWaitingIsNotCountedAsHeld) {
  DirLock holder = open();
  ASSERT_TRUE(tryLock(holder, Mode::exclusive));
  // Opened while the first file still has its name, so this object goes on referring to that file
  // after the unlink.
  DirLock waiting = open();
  ASSERT_FALSE(tryLock(waiting, Mode::exclusive));
  // The name is removed and the holder ends; a new run creates a new file
  // and locks it. The waiting run's old file is free, but the tree is not.
  ASSERT_EQ(::unlink(lockPath().c_str()), 0);
  { DirLock gone = std::move(holder); }
  DirLock newcomer = open();
  ASSERT_TRUE(tryLock(newcomer, Mode::exclusive));
  // A lock on the unlinked file alone would succeed here, so TryLock has to notice that the name
  // now leads to another file.
  EXPECT_FALSE(tryLock(waiting, Mode::exclusive));
  { DirLock gone = std::move(newcomer); }
  // The earlier refusals do not tie the object to the old file: once the newcomer has ended, the
  // same object can take the lock.
  EXPECT_TRUE(tryLock(waiting, Mode::exclusive));
}

TEST_F(DirLockTest, OnlyARegularFileOfOneLinkIsUsed) {
  const std::string target = dir_.Path() + "/elsewhere";
  struct Case {
    std::string what;
    // Puts the unsuitable entry at lockPath(); false when the system would not make it.
    std::function<bool()> make;
    // The end of the refusal message, after the path.
    std::string why;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { return ::symlink(target.c_str(), lockPath().c_str()) == 0; },
       "it is not a regular file"},
      {"dangling symbolic link",
       [&] { return ::symlink((target + "-none").c_str(), lockPath().c_str()) == 0; },
       "it is not a regular file"},
      {"directory", [&] { return ::mkdir(lockPath().c_str(), 0700) == 0; },
       "it is not a regular file"},
      {"FIFO", [&] { return ::mkfifo(lockPath().c_str(), 0600) == 0; }, "it is not a regular file"},
      {"hard link", [&] { return ::link(target.c_str(), lockPath().c_str()) == 0; },
       "it has more than one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This comes before make because a hard link needs an existing file. The text is written anew
    // for each case and shows afterwards whether Open emptied or changed the file behind the link.
    std::ofstream(target, std::ios::trunc) << "keep me\n";
    ASSERT_TRUE(c.make());
    for (Access access : {Access::readWrite, Access::readOnly}) {
      auto lock = DirLock::Open(dir_.Path(), access);
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().Message(), "refusing the lock file " + lockPath() + ": " + c.why);
    }
    EXPECT_EQ(ReadFile(target).value_or(""), "keep me\n");
    // Creating a file through a dangling link would make the file it points at.
    EXPECT_FALSE(std::filesystem::exists(target + "-none"));
    // Frees the name for the next case; for a link this removes the link and not what it points
    // at.
    std::filesystem::remove(lockPath());
  }
}

TEST_F(DirLockTest, OtherFailuresAreTheSystemsOwn) {
  auto missingDir = DirLock::Open(dir_.Path() + "/none", Access::readWrite);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().IsNotExist());
  EXPECT_EQ(missingDir.error().Message().rfind("open " + dir_.Path() + "/none/.vntl-lock: ", 0),
            0u);
  // Read-only access never creates the file.
  auto missingFile = DirLock::Open(dir_.Path(), Access::readOnly);
  ASSERT_FALSE(missingFile);
  EXPECT_TRUE(missingFile.error().IsNotExist());
  EXPECT_FALSE(std::filesystem::exists(lockPath()));
}

TEST_F(DirLockTest, AReadOnlyLockFileStillExcludesAndKeepsItsContent) {
  std::ofstream(lockPath()) << "4242\n";
  // Mode 0444 gives a lock file that is there to be read only, which is enough for locking through
  // read-only access.
  ASSERT_EQ(::chmod(lockPath().c_str(), 0444), 0);
  DirLock reader = open(Access::readOnly);
  ASSERT_TRUE(tryLock(reader, Mode::shared));
  DirLock writer = open(Access::readOnly);
  EXPECT_FALSE(tryLock(writer, Mode::exclusive));
  // A shared holder with write access would have cleared this id; with read-only access it has to
  // stay.
  EXPECT_EQ(ReadFile(lockPath()).value_or(""), "4242\n");
}

}  // namespace
}  // namespace util
