#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Error, SentinelIdentitySurvivesWrappingAndCopies) {
  const util::Error sentinel = util::Error::Sentinel("manifest path does not exist");
  const util::Error other = util::Error::Sentinel("manifest path does not exist");
  util::Error wrapped = util::Wrapf(sentinel, "checking: {}", sentinel);
  EXPECT_EQ(wrapped.Message(), "checking: manifest path does not exist");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_FALSE(util::Error("manifest path does not exist").Is(sentinel));
}

TEST(Error, SystemErrorsTellMissingAndDeniedApart) {
  auto missing = util::Error::System("open", "/x/y", ENOENT);
  auto denied = util::Error::System("stat", "/root", EACCES);
  EXPECT_EQ(missing.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(missing.IsNotExist());
  EXPECT_FALSE(missing.IsPermission());
  EXPECT_TRUE(util::Wrapf(denied, "outer: {}", denied).IsPermission());
  EXPECT_FALSE(denied.IsNotExist());
}

}  // namespace
