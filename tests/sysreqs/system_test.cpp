/*
 * Checks how a System turns into text, when it counts as empty and which fields decide equality.
 * The tests start from focal(), a filled-in Ubuntu 20.04 record, and change a field or a few, so a
 * failure points at what was changed.
 */
#include "sysreqs/system.h"

#include <gtest/gtest.h>

namespace {

sysreqs::System focal(std::string arch = "", util::Version r = {}) {
  return {.Name = "focal",
          .OS = "linux",
          .Distribution = "ubuntu",
          .Release = "20.04",
          .Validate = false,
          .Architecture = std::move(arch),
          .RVersion = std::move(r),
          .Tag = "4.2-focal"};
}

TEST(System, StringAddsArchitectureAndSetRVersion) {
  EXPECT_EQ(focal().String(), "linux-ubuntu-20.04");
  EXPECT_EQ(focal("", util::NewVersion(4, 2, 0)).String(), "linux-ubuntu-20.04_4.2.0");
  EXPECT_EQ(focal("amd64").String(), "linux-ubuntu-20.04_amd64");
  // With both parts present the architecture comes before the R version.
  EXPECT_EQ(focal("amd64", util::NewVersion(3, 5, 3)).String(), "linux-ubuntu-20.04_amd64_3.5.3");
  // A version whose text is set but that is not marked set is left out.
  util::Version unset;
  unset.Raw = "4.2.0";
  EXPECT_EQ(focal("", unset).String(), "linux-ubuntu-20.04");
}

TEST(System, IsEmptyWhenOsDistributionOrReleaseIsMissing) {
  EXPECT_FALSE(focal().IsEmpty());
  EXPECT_TRUE(sysreqs::System{}.IsEmpty());
  // Pointers to members let one loop blank a single field of a fresh record each time, so any one
  // of the three missing is enough.
  for (auto field :
       {&sysreqs::System::OS, &sysreqs::System::Distribution, &sysreqs::System::Release}) {
    sysreqs::System s = focal();
    s.*field = "";
    EXPECT_TRUE(s.IsEmpty());
  }
  // The architecture is already empty in focal(), so this record lacks both that and a name, and
  // still does not count as empty.
  sysreqs::System noArch = focal();
  noArch.Name = "";
  EXPECT_FALSE(noArch.IsEmpty());
}

TEST(System, EqualsComparesOsDistributionReleaseAndArchitectureOnly) {
  // The R version, name, tag and Validate all differ from focal() here, yet the two must be equal.
  sysreqs::System other = focal("", util::NewVersion(3, 6, 3));
  other.Name = "different";
  // Not = "x": g++ 12 at -O3 warns about that assignment (-Wrestrict, a false positive).
  other.Tag = std::string("x");
  other.Validate = true;
  EXPECT_TRUE(focal().Equals(other));
  EXPECT_FALSE(focal().Equals(focal("amd64")));
  sysreqs::System release = focal();
  release.Release = "20.04 ";  // byte for byte
  EXPECT_FALSE(focal().Equals(release));
  sysreqs::System upper = focal();
  upper.OS = "Linux";
  EXPECT_FALSE(focal().Equals(upper));
}

}  // namespace
