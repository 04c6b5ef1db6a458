/*
 * Checks how an Error composes its message from layers of wrapping, and that questions about its
 * kind reach through those layers to the cause. Message gives the text, while Is, IsNotExist and
 * IsPermission go by the errors underneath and not by wording.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Error, SentinelIdentitySurvivesWrappingAndCopies) {
  const util::Error sentinel = util::Error::Sentinel("manifest path does not exist");
  // The same text as the first sentinel on purpose: each call makes its own identity, so the two
  // must not match.
  const util::Error other = util::Error::Sentinel("manifest path does not exist");
  util::Error wrapped = util::Wrapf(sentinel, "checking {}", "now");
  EXPECT_EQ(wrapped.Message(), "checking now: manifest path does not exist");
  wrapped = util::Error::Wrap("checking", sentinel);
  EXPECT_EQ(wrapped.Message(), "checking: manifest path does not exist");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(other));
  // A plain error with equal text is not the sentinel either.
  EXPECT_FALSE(util::Error("manifest path does not exist").Is(sentinel));
}

TEST(Error, SystemErrorsTellMissingAndDeniedApart) {
  auto missing = util::Error::System("open", "/x/y", ENOENT);
  auto denied = util::Error::System("stat", "/root", EACCES);
  EXPECT_EQ(missing.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(missing.IsNotExist());
  EXPECT_FALSE(missing.IsPermission());
  // The outer layer has no system code of its own; the answer comes from the EACCES beneath it.
  EXPECT_TRUE(util::Error::Wrap("outer", denied).IsPermission());
  EXPECT_FALSE(denied.IsNotExist());
}

TEST(Error, TheFullTextIsComposedFromEachLayersOwnWords) {
  const util::Error leaf = util::Error::System("open", "/x", ENOENT);
  // With nothing in front, the text starts with the leaf's own message and the ending follows it
  // directly.
  const util::Error got = util::Error::Around("", leaf, " when getting http://h/x");
  const util::Error run = util::Error::Around("Some errors occurred during download: ", got,
                                              ".\nThis command should be safe to re-run.");
  EXPECT_EQ(run.Message(),
            "Some errors occurred during download: open /x: No such file or directory when "
            "getting http://h/x.\nThis command should be safe to re-run.");
  // Cause gives the next layer down, here the middle one with its full text, and not the leaf.
  ASSERT_NE(run.Cause(), nullptr);
  EXPECT_EQ(run.Cause()->Message(), got.Message());
  EXPECT_TRUE(run.IsNotExist());

  // A summary shows only its own words; the cause still answers.
  const util::Error summary = util::Error::Summary("Could not locate cache directory /x", leaf);
  EXPECT_EQ(summary.Message(), "Could not locate cache directory /x");
  EXPECT_TRUE(summary.IsNotExist());
  // An Error can be formatted directly and prints its full message.
  EXPECT_EQ(fmt::format("[{}]", util::Error::Wrap("a", util::Error("b"))), "[a: b]");
}

}  // namespace
