// Opening a path below a directory without following links: through
// openat2 where the kernel has it, and one component at a time.

#include "util/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "util/fs.h"

namespace fs = std::filesystem;

namespace {

std::string contentOf(util::File& file) {
  std::string text(64, '\0');
  auto n = file.ReadUpTo(text.data(), text.size(), "file");
  text.resize(n ? *n : 0);
  return text;
}

class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = util::TempDir::Create("open-beneath-");
    ASSERT_TRUE(tmp);
    tmp_ = std::move(*tmp);
    root_ = tmp_.Path() + "/root";
    const std::string outside = tmp_.Path() + "/outside";
    fs::create_directories(root_ + "/dir/sub");
    fs::create_directories(outside);
    std::ofstream(root_ + "/dir/sub/file") << "inside";
    std::ofstream(outside + "/secret") << "secret";
    fs::create_symlink(outside + "/secret", root_ + "/leak");
    fs::create_symlink(outside, root_ + "/updir");
    fs::create_symlink("/", root_ + "/top");
    fs::create_symlink("dir/sub", root_ + "/inner");
    fs::create_symlink("sub/file", root_ + "/dir/near");
    fs::create_symlink(tmp_.Path() + "/nowhere", root_ + "/dangling");
    fs::create_symlink(std::string("\x1b[2J"), root_ + "/esc");
    ::mkfifo((root_ + "/fifo").c_str(), 0600);
    auto dir = util::File::Open(root_, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }

  util::TempDir tmp_;
  std::string root_;
  util::File dir_;
};

using Opener = std::function<util::Result<util::File>(int, const std::string&)>;

TEST_F(OpenBeneathTest, NoLinkIsFollowedAndEachIsNamedWithItsTarget) {
  const Opener openers[] = {
      [](int dir, const std::string& rel) {
        return util::OpenBeneath(dir, rel, false, "D/" + rel);
      },
      [](int dir, const std::string& rel) {
        return util::OpenBeneathByComponents(dir, rel, "D/" + rel);
      },
  };
  const std::string outside = tmp_.Path() + "/outside";
  struct Case {
    std::string rel;
    std::string error;  // empty: opens, holding "inside"
  };
  const Case cases[] = {
      {"dir/sub/file", ""},
      {"./dir//sub/file", ""},
      {"leak", "open D/leak: a link, not followed (-> " + outside + "/secret)"},
      {"updir/secret", "open D/updir/secret: a link, not followed (updir -> " + outside + ")"},
      {"top/etc/passwd", "open D/top/etc/passwd: a link, not followed (top -> /)"},
      {"inner/file", "open D/inner/file: a link, not followed (inner -> dir/sub)"},
      {"dir/near", "open D/dir/near: a link, not followed (-> sub/file)"},
      {"dangling", "open D/dangling: a link, not followed (-> " + tmp_.Path() + "/nowhere)"},
      {"esc", "open D/esc: a link, not followed (-> \\x1b[2J)"},
      {"missing", "open D/missing: No such file or directory"},
      {"dir/sub", "read D/dir/sub: Is a directory"},
      {"fifo", "read D/fifo: not a regular file"},
      {"../outside/secret", "open D/../outside/secret: the path leads out of the directory"},
      {"dir/../../outside/secret",
       "open D/dir/../../outside/secret: the path leads out of the directory"},
  };
  for (const Opener& open : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.rel);
      auto file = open(dir_.Fd(), c.rel);
      if (c.error.empty()) {
        ASSERT_TRUE(file) << file.error().Message();
        EXPECT_EQ(contentOf(*file), "inside");
        continue;
      }
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Message(), c.error);
      EXPECT_EQ(file.error().Is(util::errLinkNotFollowed),
                c.error.find("a link") != std::string::npos);
    }
  }
}

TEST_F(OpenBeneathTest, FollowingLinksReadsWhereTheyLead) {
  for (const char* rel : {"leak", "updir/secret"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    auto file = util::OpenBeneath(dir_.Fd(), rel, true, rel, &st);
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(contentOf(*file), "secret");
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  auto inner = util::OpenBeneath(dir_.Fd(), "inner/file", true, "inner/file");
  ASSERT_TRUE(inner);
  EXPECT_EQ(contentOf(*inner), "inside");
}

}  // namespace
