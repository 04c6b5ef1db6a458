#include "util/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactURLCredentials, MasksUserAndPasswordWhereverAURLAppears) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : std::vector<Case>{
           {"Get \"http://alice:S3cret@127.0.0.1:1/v3/version.txt\": refused",
            "Get \"http://xxxxx:xxxxx@127.0.0.1:1/v3/version.txt\": refused"},
           {"https://bob@host", "https://xxxxx@host"},
           {"two http://a:b@x/ and http://c:d@y?q=1", "two http://xxxxx:xxxxx@x/ and http://xxxxx:xxxxx@y?q=1"},
           {"no secret http://host:80/path@x", "no secret http://host:80/path@x"},
           {"file:///tmp/a@b", "file:///tmp/a@b"},
           {"plain text", "plain text"},
           {"ends with scheme://", "ends with scheme://"},
       }) {
    EXPECT_EQ(util::RedactURLCredentials(c.in), c.out) << c.in;
  }
}

}  // namespace
