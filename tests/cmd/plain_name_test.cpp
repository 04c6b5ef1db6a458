/*
 * Checks which names from the sync service are accepted as single file names, and that a refusal
 * says what was refused and why.
 */
#include "cmd/run/plain_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CheckPlainFileName, AcceptsPlainNamesAndRefusesPathAndUrlCharacters) {
  for (const char* ok :
       {"abc", "0123abcdef", "ggplot2_3.3.5", "md", "2022-01-01", "a.b.c", "name with blank"}) {
    EXPECT_TRUE(cmd::CheckPlainFileName("checksum", ok)) << ok;
  }
  for (const char* bad :
       {"", ".", "..", "../x", "a/b", "a\\b", "a?b", "a#b", "a%2Fb", "a\nb", "a\tb", "\x7f"}) {
    auto st = cmd::CheckPlainFileName("checksum", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Message().find("checksum"), std::string::npos);
  }
  // The leading dots are not the reason given: only a name that is entirely "." or ".." is refused
  // for them.
  EXPECT_EQ(cmd::CheckPlainFileName("checkpoint id", "../etc").error().Message(),
            "refusing checkpoint id \"../etc\" from the sync service: it holds the character '/'");
}

}  // namespace
