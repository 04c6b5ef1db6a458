#include "util/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, EscapesEveryByteATerminalCouldActOn) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"v3/2/packages/abc.tar.gz", "v3/2/packages/abc.tar.gz"},
      {"", ""},
      {"a b", "a b"},
      {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xc2\\x9b31m"},  // CSI in UTF-8
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},                              // CSI as one byte
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // '/' written long
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::Printable(c.in), c.out) << c.in;
}

}  // namespace
