#include "cmd/run/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(CranifestVersion, ChoosesSchemaByProductVersion) {
  struct Case {
    const char* version;
    const char* schema;
  };
  for (const Case& c : {Case{"0.3.9", "v1"}, Case{"0.4", "v1"}, Case{"0.4.0", "v2"},
                        Case{"1.0.5", "v2"}, Case{"1.0.6", "v3"}, Case{"2021.09.0", "v3"},
                        Case{"2022.07.2", "v3"}, Case{"2022.07.2-11", "v3"}}) {
    auto got = cmd::CranifestVersion(c.version);
    ASSERT_TRUE(got) << c.version << ": " << got.error().Message();
    EXPECT_EQ(*got, c.schema) << c.version;
  }
}

TEST(CranifestVersion, RefusesNewerAndUnparsableVersions) {
  for (const char* v : {"2022.07.2-12", "2022.08.0", "2022.7.2-11"}) {
    auto got = cmd::CranifestVersion(v);
    ASSERT_FALSE(got) << v;
    EXPECT_EQ(got.error().Message(),
              std::string("Specified --vntl-version of ") + v +
                  " is newer than this utility. Please use the version bundled with "
                  "Vantrel version 2022.07.2-11.");
  }
  auto blank = cmd::CranifestVersion("2021 .09");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "Unable to parse version that contains whitespace: '2021 .09'");
}

TEST(ReadMajorVersion, TrimsWhiteSpaceAndReportsMissingFile) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "major-version";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "version.txt") << "1\n";
  auto got = cmd::ReadMajorVersion(dir.string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1");

  std::filesystem::remove(dir / "version.txt");
  auto missing = cmd::ReadMajorVersion(dir.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_NE(missing.error().Message().find("version.txt"), std::string::npos);
}

}  // namespace
