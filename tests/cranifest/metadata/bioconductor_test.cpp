/*
 * Exercises reading, writing and ordering of Bioconductor version records. Reading merges two JSON
 * lists, "types" and "additional_types", into the Types field, and writing splits that field again
 * by membership in a set of base types. The manifest tests cover the array form of the same
 * records, from decoding through sorting to encoding, along with the messages for bad input.
 */
#include "cranifest/metadata/bioconductor.h"

#include <gtest/gtest.h>

namespace {

using metadata::BioconductorVersion;

TEST(BioconductorVersion, ReadingAppendsAdditionalTypes) {
  BioconductorVersion v;
  // The preset value shows that reading clears AdditionalTypes: "books" goes to the end of Types,
  // and "stale" must survive in neither list.
  v.AdditionalTypes = {"stale"};
  ASSERT_TRUE(v.UnmarshalJSON(R"({"version":"3.14","types":["bioc"],"additional_types":["books"]})")
                  .has_value());
  EXPECT_EQ(v.Version, "3.14");
  EXPECT_EQ(v.Types, (std::vector<std::string>{"bioc", "books"}));
  EXPECT_TRUE(v.AdditionalTypes.empty());
  EXPECT_FALSE(v.Devel);
  EXPECT_FALSE(v.Release);
}

TEST(BioconductorVersion, ReadsFlagsAndIgnoresCaseAndUnknownKeys) {
  BioconductorVersion v;
  // Keys match in any letter case, a nested unknown value is skipped whole, and a null list reads
  // as an empty one.
  ASSERT_TRUE(v.UnmarshalJSON(
                   R"({"Version":"3.16","DEVEL":true,"release":false,"x":{"y":[1]},"types":null})")
                  .has_value());
  EXPECT_EQ(v.Version, "3.16");
  EXPECT_TRUE(v.Devel);
  EXPECT_FALSE(v.Release);
  EXPECT_TRUE(v.Types.empty());
}

TEST(BioconductorVersion, WritingSplitsByTheBaseTypes) {
  BioconductorVersion v;
  v.Version = "3.14";
  // Both groups keep the order of Types, so "workflows" stays ahead of "bioc" while "books", which
  // is no base type, moves to the second list.
  v.Types = {"workflows", "books", "bioc"};
  EXPECT_EQ(v.MarshalJSON().value(),
            R"({"version":"3.14","types":["workflows","bioc"],"additional_types":["books"]})");

  // False flags and an empty second list are left out, but "types" is written even when empty.
  BioconductorVersion none;
  none.Version = "3.9";
  none.Release = true;
  EXPECT_EQ(none.MarshalJSON().value(), R"({"version":"3.9","release":true,"types":[]})");

  BioconductorVersion escaped;
  escaped.Version = "<3&4>";
  escaped.Devel = true;
  escaped.AdditionalTypes = {"x"};
  escaped.Types = {"data/annotation"};
  EXPECT_EQ(escaped.MarshalJSON().value(),
            R"({"version":"\u003c3\u00264\u003e","devel":true,"types":["data/annotation"],)"
            R"("additional_types":["x"]})");
}

TEST(BioconductorVersion, RoundTripKeepsTypesAndSplitsByMembership) {
  BioconductorVersion v;
  // The order of the input is not kept: "books", "bioc" is written as two lists and read back as
  // "bioc", "books".
  ASSERT_TRUE(v.UnmarshalJSON(R"({"version":"3.15","types":["books","bioc"]})").has_value());
  auto json = v.MarshalJSON().value();
  EXPECT_EQ(json, R"({"version":"3.15","types":["bioc"],"additional_types":["books"]})");
  BioconductorVersion back;
  ASSERT_TRUE(back.UnmarshalJSON(json).has_value());
  EXPECT_EQ(back.Types, (std::vector<std::string>{"bioc", "books"}));
}

TEST(BioconductorManifest, DecodesAndSortsNewestFirst) {
  auto versions = metadata::DecodeBioconductorManifest(R"([
    {"version": "3.9", "types": ["bioc"]},
    {"version": "devel", "types": []},
    {"version": "3.14", "release": true, "types": ["bioc", "data/annotation"]},
    {"version": "", "types": []},
    {"version": "3.10"},
    {"version": "3.15", "devel": true}
  ])");
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  metadata::SortBioconductorVersions(*versions);
  std::vector<std::string> order;
  for (const auto& v : *versions) order.push_back(v.Version);
  ASSERT_EQ(order.size(), 6u);
  // Version parts compare as numbers, so 3.10 ranks above 3.9. The order of the last two entries
  // relative to each other is left unchecked.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"3.15", "3.14", "3.10", "3.9"}));
  // "devel" holds no digits and reads as the single number 0; the empty text
  // does not parse to a set version. Both come last.
  EXPECT_TRUE(metadata::BioconductorVersionNewer((*versions)[3], (*versions)[4]));
  EXPECT_FALSE(metadata::BioconductorVersionNewer((*versions)[4], (*versions)[3]));
}

TEST(BioconductorManifest, EmptyAndNull) {
  EXPECT_TRUE(metadata::DecodeBioconductorManifest("[]")->empty());
  EXPECT_TRUE(metadata::DecodeBioconductorManifest("null")->empty());
  // A null element still takes a place in the list, as a record with default values.
  auto withNull = metadata::DecodeBioconductorManifest("[null]");
  ASSERT_TRUE(withNull.has_value());
  ASSERT_EQ(withNull->size(), 1u);
  EXPECT_EQ((*withNull)[0].Version, "");
}

TEST(BioconductorManifest, BadInput) {
  struct Case {
    std::string_view json, fragment;
  } cases[] = {
      {R"({"version":"3.14"})", "expected an array, found an object"},
      {R"([{"version":"3.14","devel":"yes"}])",
       "[0].devel: expected true or false, found a string"},
      {R"([{"version":3.14}])", "[0].version: expected a string, found a number"},
      {R"([{"types":"bioc"}])", "[0].types: expected an array, found a string"},
      {R"([{"types":[1]}])", "[0].types[0]: expected a string, found a number"},
      {R"([1])", "[0]: expected an object, found a number"},
      {R"([{"version":"3.14"})", "invalid JSON"},
      {R"([{"version":"3.14"}] [])", "unexpected content"},
      {"[{\"version\":\"\xff\"}]", "UTF-8"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto versions = metadata::DecodeBioconductorManifest(c.json);
    ASSERT_FALSE(versions.has_value()) << c.json;
    EXPECT_NE(versions.error().Message().find(c.fragment), std::string::npos)
        << c.json << "\n  got: " << versions.error().Message();
  }
  // The reader for a single record wants an object and rejects an array.
  BioconductorVersion v;
  EXPECT_FALSE(v.UnmarshalJSON("[]").has_value());
}

TEST(BioconductorManifest, EncodeRoundTrip) {
  metadata::BioconductorVersionSlice versions(2);
  versions[0].Version = "3.15";
  versions[0].Devel = true;
  versions[0].Types = {"bioc", "books"};
  versions[1].Version = "3.14";
  auto json = metadata::EncodeBioconductorManifest(versions).value();
  EXPECT_EQ(json,
            R"([{"version":"3.15","devel":true,"types":["bioc"],"additional_types":["books"]},)"
            R"({"version":"3.14","types":[]}])");
  auto back = metadata::DecodeBioconductorManifest(json);
  ASSERT_TRUE(back.has_value());
  // This comparison holds because "bioc" already stands before "books"; the reverse order would
  // come back changed.
  EXPECT_EQ((*back)[0].Types, versions[0].Types);
  EXPECT_TRUE((*back)[0].Devel);
}

}  // namespace
