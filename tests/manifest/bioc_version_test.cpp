/*
 * Checks how a product version becomes a Bioconductor schema name, or is refused with an exact
 * message.
 */
#include "manifest/bioc_version.h"

#include <gtest/gtest.h>

#include "project/project.h"

namespace {

TEST(BiocVersion, MapsProductVersionsToSchemas) {
  struct Case {
    const char* version;
    const char* schema;
  };
  // 1.2.1 expects v4 while both 1.2.0 and 1.2.2 expect v3, so the mapping does not simply rise
  // with the version.
  for (const Case& c : {Case{"1.2.0", "v3"}, Case{"1.2.2", "v3"}, Case{"1.2.1", "v4"},
                        Case{"1.3.0", "v4"}, Case{"2021.09.0", "v4"}, Case{"2022.07.2-11", "v4"}}) {
    auto got = manifest::BiocVersion(c.version);
    ASSERT_TRUE(got) << c.version << ": " << got.error().Message();
    EXPECT_EQ(*got, c.schema) << c.version;
  }
}

TEST(BiocVersion, RefusesOldNewerAndUnparsableVersions) {
  struct Case {
    const char* version;
    std::string message;
  };
  // The refusal of 2022.07.2-12, one step past the accepted 2022.07.2-11, quotes this build's own
  // version. Reading it here keeps the row valid when that version changes.
  const std::string own(project::Version());
  for (const Case& c : {
           Case{"1.1.9", "Bioconductor support not added until VNTL v1.2.0"},
           Case{"1.2",
                "Bioconductor support not added until VNTL v1.2.0"},  // 1.2 sorts before 1.2.0
           Case{"2022.07.2-12",
                "Specified --vntl-version of 2022.07.2-12 is newer than this utility. Please use "
                "the "
                "version bundled with Vantrel version " +
                    own + "."},
           Case{"2021 .09", "Unable to parse version that contains whitespace: '2021 .09'"},
       }) {
    auto got = manifest::BiocVersion(c.version);
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
