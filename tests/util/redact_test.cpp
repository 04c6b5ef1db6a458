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
           {"two http://a:b@x/ and http://c:d@y?q=1",
            "two http://xxxxx:xxxxx@x/ and http://xxxxx:xxxxx@y?q=1"},
           {"no secret http://host:80/path@x", "no secret http://host:80/path@x"},
           {"file:///tmp/a@b", "file:///tmp/a@b"},
           {"plain text", "plain text"},
           {"ends with scheme://", "ends with scheme://"},
       }) {
    EXPECT_EQ(util::RedactURLCredentials(c.in), c.out) << c.in;
  }
}

TEST(RedactURLCredentials, UserInformationOfAValueEndsAtItsLastAt) {
  struct Case {
    const char* value;
    const char* info;
  };
  for (auto c : std::vector<Case>{
           {"bob:S3CRET@127.0.0.1:9", "bob:S3CRET"},
           {"http://alice:S3C/RET@host/x", "alice:S3C/RET"},
           {"http://u:p@ss@host", "u:p@ss"},
           {"http://host:80/path", ""},
           {"127.0.0.1:3128", ""},
       }) {
    EXPECT_EQ(util::UserInfo(c.value), c.info) << c.value;
  }
}

TEST(RedactURLCredentials, ARegisteredSecretIsMaskedInEveryLaterText) {
  util::RegisterSecretsOf("http://dave:Pa55/w0rd#x@127.0.0.1:1");
  util::RegisterSecretsOf("erin:QWERTY@proxy:8080");
  EXPECT_EQ(util::RedactURLCredentials("parse \"http://dave:Pa55/w0rd#x@127.0.0.1:1/v3\": bad"),
            "parse \"http://xxxxx@127.0.0.1:1/v3\": bad");
  EXPECT_EQ(util::RedactURLCredentials("proxy erin:QWERTY@proxy:8080 refused"),
            "proxy xxxxx@proxy:8080 refused");
  // The password alone, also percent-decoded.
  EXPECT_EQ(util::MaskRegisteredSecrets("echo Pa55/w0rd#x and QWERTY"), "echo xxxxx and xxxxx");
  EXPECT_EQ(util::MaskUserInfo("a%2Fb and a/b", "u:a%2Fb"), "xxxxx and xxxxx");
}

}  // namespace
