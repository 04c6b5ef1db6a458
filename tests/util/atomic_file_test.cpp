/*
 * Exercises the File descriptor wrapper, whole-file reading and atomic replacement on real files.
 * The fixture gives each test a fresh directory; Path names entries in it and Names lists them,
 * which is how a temporary file left behind would show. Many tests prepare their input with
 * WriteFileAtomic, so a failure there can surface in tests about reading. Where an error message
 * ends in the system's own words, only its beginning is compared.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/fs.h"
#include "util/read_file.h"

namespace util {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vntl-file-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(Files, OpenNamesThePathAndNeverLeaksTheDescriptorToChildren) {
  auto missing = File::Open(Path("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.error().Message().rfind("open " + Path("missing") + ": ", 0), 0u)
      << missing.error().Message();

  // The umask belongs to the whole process and cuts down the mode given to open: 0666 without 022
  // is the 0644 expected below. Setting it makes the result independent of the environment, and it
  // is put back right after the open.
  const mode_t old = ::umask(022);
  auto made = File::Open(Path("new"), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_NE(::fcntl(made->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(made->Fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // O_EXCL together with O_CREAT refuses a name that already exists.
  EXPECT_FALSE(File::Open(Path("new"), O_WRONLY | O_CREAT | O_EXCL, 0666));
}

TEST_F(Files, WrittenBytesReadBackUntilTheEnd) {
  // 300 KiB is more than four of the 64 KiB buffers used below, so reading it back takes at least
  // five reads with data and one more that returns 0 for the end.
  const std::string data(300 * 1024, 'x');
  {
    auto out = File::Open(Path("f"), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->WriteAll(data, Path("f")));
    ASSERT_TRUE(out->Close(Path("f")));
    EXPECT_FALSE(out->IsOpen());
    EXPECT_TRUE(out->Close(Path("f")));  // a second close does nothing
  }
  auto in = File::Open(Path("f"), O_RDONLY);
  ASSERT_TRUE(in);
  std::string back;
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf, Path("f"));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_EQ(back, data);
  // Writing to a descriptor opened for reading fails and names the path.
  auto refused = in->WriteAll("y", Path("f"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("write " + Path("f") + ": ", 0), 0u);
}

TEST_F(Files, OnlyARegularFileIsOpenedForReadingAndNothingElseIsWaitedFor) {
  ASSERT_TRUE(WriteFileAtomic(Path("file"), "abc", 0644));
  ASSERT_EQ(::symlink(Path("file").c_str(), Path("link-to-file").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // Without a writer, a plain open of a named pipe waits for ever.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  // Both devices deliver bytes without end, so reading one whole would never finish. They are
  // reached through links, so the check has to look at what a link leads to, while a link to a
  // regular file is still accepted.
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", Path("urandom").c_str()), 0);
  struct Case {
    std::string name;
    std::string refusal;  // empty: opened
  };
  for (const Case& c : {Case{"file", ""}, Case{"link-to-file", ""},
                        Case{"dir", "read " + Path("dir") + ": Is a directory"},
                        Case{"pipe", "read " + Path("pipe") + ": not a regular file"},
                        Case{"zero", "read " + Path("zero") + ": not a regular file"},
                        Case{"urandom", "read " + Path("urandom") + ": not a regular file"}}) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    auto file = File::OpenRegular(Path(c.name), &st);
    auto whole = ReadFile(Path(c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 3);
      // O_NONBLOCK is what keeps an open of a pipe from waiting; the descriptor handed to the
      // caller must not carry it.
      EXPECT_EQ(::fcntl(file->Fd(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(file->Fd(), F_GETFD) & FD_CLOEXEC, 0);
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, "abc");
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Message(), c.refusal);
    // The directory has its own wording, yet it answers to the same sentinel as the pipe and the
    // devices.
    EXPECT_TRUE(file.error().Is(errNotRegularFile));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Message(), c.refusal);
  }
  auto missing = File::OpenRegular(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_FALSE(missing.error().Is(errNotRegularFile));
}

TEST_F(Files, AMovedFileIsClosedOnceByItsNewOwner) {
  auto opened = File::Open(Path("f"), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(opened);
  // The number is kept to ask the system about it after the last owner has closed it.
  const int fd = opened->Fd();
  File owner = std::move(*opened);
  EXPECT_FALSE(opened->IsOpen());
  EXPECT_EQ(owner.Fd(), fd);
  File other;
  other = std::move(owner);
  EXPECT_FALSE(owner.IsOpen());
  ASSERT_TRUE(other.Close(Path("f")));
  // Asking about a closed descriptor gives -1. This holds because nothing is opened between the
  // close and this line that could be given the same number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(Files, AtomicWriteReplacesTheNameAndLeavesNoTemporary) {
  ASSERT_TRUE(WriteFileAtomic(Path("target"), "old", 0644));
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // A link at the final name is replaced, and what it pointed at is kept.
  ASSERT_TRUE(WriteFileAtomic(Path("link"), "new", 0644));
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link had survived.
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*ReadFile(Path("link")), "new");
  EXPECT_EQ(*ReadFile(Path("target")), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link", "target"}));
}

TEST_F(Files, AnUncommittedVersionLeavesTheOldContent) {
  ASSERT_TRUE(WriteFileAtomic(Path("f"), "old", 0644));
  {
    auto next = AtomicFile::Create(Path("f"), 0644);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->Write("half"));
    // The new content grows under a temporary name beside the target. Leaving the block without a
    // commit destroys the object, which removes that file and leaves the old one alone.
    EXPECT_EQ(Names(), (std::vector<std::string>{".vntl-f.tmp", "f"}));
  }
  EXPECT_EQ(*ReadFile(Path("f")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace util
