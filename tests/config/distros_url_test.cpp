/*
 * Checks the URL that GetDistrosURL builds from a base URL and a version, and that a base which
 * does not parse gives an error instead.
 */
#include "config/distros_url.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(GetDistrosURL, ExtendsThePathOfTheBaseURL) {
  struct Case {
    std::string base;
    std::string version;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://sync.example.com", "v1", "https://sync.example.com/distros/v1/distros.json"},
           {"https://sync.example.com/", "v1", "https://sync.example.com/distros/v1/distros.json"},
           {"https://sync.example.com//", "v1", "https://sync.example.com/distros/v1/distros.json"},
           {"https://sync.example.com/mirror", "v1",
            "https://sync.example.com/mirror/distros/v1/distros.json"},
           {"http://127.0.0.1:8080/a//b/./c/../", "v2",
            "http://127.0.0.1:8080/a/b/distros/v2/distros.json"},
           {"https://h/p?token=x#top", "v1", "https://h/p/distros/v1/distros.json?token=x#top"},
           {"https://h/p", "../v1", "https://h/p/v1/distros.json"},
       }) {
    auto got = GetDistrosURL(c.base, c.version);
    ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
}

TEST(GetDistrosURL, FailsOnBaseThatDoesNotParse) {
  for (std::string base : {"", "not a url", "http://"}) {
    auto got = GetDistrosURL(base, "v1");
    EXPECT_FALSE(got.has_value()) << base;
  }
}

}  // namespace
}  // namespace config
