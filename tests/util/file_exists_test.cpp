#include "util/file_exists.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

// Restores the default lookup when a test that replaced it ends.
class LookupGuard {
 public:
  explicit LookupGuard(util::FileLookup replacement)
      : previous_(util::ReplaceFileLookup(std::move(replacement))) {}
  ~LookupGuard() { util::ReplaceFileLookup(std::move(previous_)); }

 private:
  util::FileLookup previous_;
};

TEST(FileExists, FoundAndMissing) {
  const auto dir = std::filesystem::temp_directory_path();
  auto found = util::FileExists(dir.string());
  EXPECT_TRUE(found.exists);
  EXPECT_FALSE(found.error.has_value());

  auto missing = util::FileExists((dir / "vntl-no-such-file-here" / "x").string());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.error.has_value());
}

TEST(FileExists, OtherFailuresArePassedOnUnchanged) {
  LookupGuard guard(
      [](const std::string&) { return std::error_code(EACCES, std::generic_category()); });
  auto denied = util::FileExists("/srv/secret");
  EXPECT_FALSE(denied.exists);
  ASSERT_TRUE(denied.error.has_value());
  EXPECT_TRUE(denied.error->IsPermission());
  EXPECT_EQ(denied.error->Message(), "stat /srv/secret: Permission denied");
}

TEST(FileExists, ReplacedLookupIsRestored) {
  {
    LookupGuard guard([](const std::string&) { return std::error_code(); });
    EXPECT_TRUE(util::FileExists("/definitely/not/here").exists);
  }
  EXPECT_FALSE(util::FileExists("/definitely/not/here").exists);
}

}  // namespace
