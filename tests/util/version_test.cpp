#include "util/version.h"

#include <gtest/gtest.h>

#include "util/version_numbers.h"

namespace {

util::Version Must(std::string_view text) {
  auto v = util::ParseNewVersion(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(util::Version{});
}

TEST(ParseVersionNumbers, SplitsAtSeparatorsAndKeepsDigitsOnly) {
  struct Case {
    std::string_view raw;
    std::string_view separators;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"4.2.1", ".-", {4, 2, 1}},
      {"2022.07.2-11", ".-", {2022, 7, 2, 11}},
      {"3.6.3-patched", ".-", {3, 6, 3, 0}},
      {"1..2", ".-", {1, 2}},
      {"-.1.-", ".-", {1}},
      {".-.", ".-", {}},
      {"1.2a", ".-", {1, 2}},
      {"00000000000000000000000001", ".", {1}},
      {"9223372036854775807", ".", {9223372036854775807}},
      {"4/2.1", "/.", {4, 2, 1}},
      {"3-1", "/.", {31}},
  };
  for (const auto& c : cases) {
    auto got = util::ParseVersionNumbers(c.raw, c.separators);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(ParseVersionNumbers, ReportsTheFirstBadFieldWithTheWholeText) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {"1.0 beta", "Unable to parse version that contains whitespace: '1.0 beta'"},
      {"1.\t2", "Unable to parse version that contains whitespace: '1.\t2'"},
      {"1.2\f", "Unable to parse version that contains whitespace: '1.2\f'"},
      {"12345678901234567890", "Unable to parse version: '12345678901234567890'"},
      {"9223372036854775808", "Unable to parse version: '9223372036854775808'"},
      // Whitespace in the same field wins over an overflow before it...
      {"99999999999999999999 x",
       "Unable to parse version that contains whitespace: '99999999999999999999 x'"},
      // ...but an earlier overflowing field is reported first.
      {"99999999999999999999.a b", "Unable to parse version: '99999999999999999999.a b'"},
  };
  for (const auto& c : cases) {
    auto got = util::ParseVersionNumbers(c.raw, ".-");
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseVersionFields, FillsTheFieldsInOrderAndChangesNothingOnFailure) {
  struct Case {
    std::string_view raw;
    std::vector<std::int64_t> parts;
    std::int64_t first, second;  // the two fields, which start as 7 and 8
  } cases[] = {
      {"4.2.1", {4, 2, 1}, 4, 2},
      {"3", {3}, 3, 8},  // no second number: the field keeps its value
      {"", {}, 7, 8},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> parts = {9, 9, 9, 9};
    std::int64_t first = 7, second = 8;
    ASSERT_TRUE(util::ParseVersionFields(c.raw, ".", parts, {&first, &second}).has_value())
        << c.raw;
    EXPECT_EQ(parts, c.parts) << c.raw;
    EXPECT_EQ(first, c.first) << c.raw;
    EXPECT_EQ(second, c.second) << c.raw;
  }

  std::vector<std::int64_t> parts = {9};
  std::int64_t first = 7;
  auto failed = util::ParseVersionFields("1. 2", ".", parts, {&first});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Unable to parse version that contains whitespace: '1. 2'");
  EXPECT_EQ(parts, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(first, 7);
}

TEST(UtilVersion, ParseNewVersionFillsFieldsAndSet) {
  auto v = Must("2022.07.2-11");
  EXPECT_TRUE(v.Set);
  EXPECT_EQ(v.Raw, "2022.07.2-11");
  EXPECT_EQ(v.Major, 2022);
  EXPECT_EQ(v.Minor, 7);
  EXPECT_EQ(v.Patch, 2);
  EXPECT_EQ(v.Rev, 11);
  EXPECT_EQ(v.Short(), "2022.7");
  EXPECT_EQ(fmt::format("{}", v), "2022.07.2-11");

  auto many = Must("1.2.3.4.5");
  EXPECT_EQ(many.Parts, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(many.Rev, 4);
}

TEST(UtilVersion, ParseNewVersionOfEmptyAndBadText) {
  auto empty = util::ParseNewVersion("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Set);
  EXPECT_EQ(empty->Raw, "");

  auto bad = util::ParseNewVersion("4.2 .1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unable to parse version that contains whitespace: '4.2 .1'");
  // A caller that goes on with the empty version compares an unset one.
  util::Version fallback = bad.value_or(util::Version{});
  EXPECT_EQ(fallback.Raw, "");
  EXPECT_EQ(util::CompareVersions(fallback, Must("0.0.1")), -1);
}

TEST(UtilVersion, FailedParseKeepsEarlierNumbers) {
  auto v = Must("3.1.4");
  v.Raw = "3.1 4";
  EXPECT_FALSE(v.Parse().has_value());
  EXPECT_EQ(v.Parts, (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_EQ(v.Patch, 4);
  EXPECT_TRUE(v.Set);
}

TEST(UtilVersion, NewVersion) {
  auto v = util::NewVersion(0, 4, 0);
  EXPECT_EQ(v.Raw, "0.4.0");
  EXPECT_TRUE(v.Set);
  EXPECT_EQ(v.Short(), "0.4");
  EXPECT_EQ(v.Parts, (std::vector<std::int64_t>{0, 4, 0}));
  EXPECT_TRUE(v.Equals(Must("0.4.0")));
  EXPECT_EQ(util::Version{}.Short(), "0.0");
}

TEST(UtilVersion, EqualsIsTextAndSet) {
  EXPECT_TRUE(Must("1.0").Equals(Must("1.0")));
  EXPECT_FALSE(Must("1.0").Equals(Must("1.00")));
  util::Version unsetWithText;
  unsetWithText.Raw = "1.0";
  EXPECT_FALSE(Must("1.0").Equals(unsetWithText));
  EXPECT_TRUE(util::Version{}.Equals(util::Version{}));
}

TEST(UtilVersion, CompareVersions) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"2022.07.2", "2022.07.2-11", -1},
      {"2022.07.3", "2022.07.2-11", 1},
      {"2022.07.2-11", "2022.07.2-11", 0},
      {"4.1", "4.1.0", -1},
      {"4.1.0", "4.1", 1},
      {"4.1", "4.1.0.0", -1},
      {"1.0.0.0.0", "1", 1},
      {"1", "1.0.0.0.0", -1},
      {"1.0.0.0.1", "1.0", 1},
      {"3.14", "3.9", 1},
      {"4.10.0", "4.9.9", 1},
      {"4.01", "4.1", -1},
      {"devel", "3.9", -1},
      {"", "0", -1},
      {"0", "", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::CompareVersions(Must(c.a), Must(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(UtilVersion, CompareLeavesTheVersionsAlone) {
  auto a = Must("4.1");
  auto b = Must("4.1.0.0.1");
  util::CompareVersions(a, b);
  EXPECT_EQ(a.Parts.size(), 2u);
  EXPECT_EQ(b.Parts.size(), 5u);
}

TEST(UtilVersion, JsonForm) {
  EXPECT_EQ(Must("4.2.1").MarshalJSON().value(), "\"4.2.1\"");
  EXPECT_EQ(util::Version{}.MarshalJSON().value(), "null");
  EXPECT_EQ(Must("1<2>&3").MarshalJSON().value(), "\"1\\u003c2\\u003e\\u00263\"");

  util::Version v;
  ASSERT_TRUE(v.UnmarshalJSON(" \"4.2.1\" ").has_value());
  EXPECT_TRUE(v.Set);
  EXPECT_EQ(v.Minor, 2);
  EXPECT_TRUE(v.Equals(Must("4.2.1")));

  ASSERT_TRUE(v.UnmarshalJSON("null").has_value());
  EXPECT_FALSE(v.Set);
  EXPECT_EQ(v.Raw, "");
  EXPECT_EQ(v.Major, 4);  // the numbers are left as they were

  util::Version bad;
  auto failed = bad.UnmarshalJSON("\"1.0 beta\"");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "Unable to parse version that contains whitespace: '1.0 beta'");
  EXPECT_FALSE(bad.Set);

  for (std::string_view wrong : {"4", "{}", "[\"4.2\"]", "true", "\"4.2", "", "\"\\x\""}) {
    util::Version w;
    EXPECT_FALSE(w.UnmarshalJSON(wrong).has_value()) << wrong;
  }
}

TEST(UtilVersion, TextForm) {
  auto v = Must("9.9.9");
  ASSERT_TRUE(v.UnmarshalText("4.0.5").has_value());
  EXPECT_TRUE(v.Equals(Must("4.0.5")));
  EXPECT_EQ(v.Parts, (std::vector<std::int64_t>{4, 0, 5}));

  ASSERT_TRUE(v.UnmarshalText("").has_value());
  EXPECT_FALSE(v.Set);
  EXPECT_EQ(v.Major, 0);

  auto failed = v.UnmarshalText("4 .1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(v.Set);
  EXPECT_EQ(v.Raw, "4 .1");
  EXPECT_TRUE(v.Parts.empty());
}

TEST(UtilVersion, DatabaseForm) {
  util::Version v;
  ASSERT_TRUE(v.Scan(util::ColumnValue{std::string("3.6.3")}).has_value());
  EXPECT_TRUE(v.Equals(Must("3.6.3")));
  EXPECT_EQ(std::get<std::string>(v.Value().value()), "3.6.3");

  ASSERT_TRUE(v.Scan(util::ColumnValue{std::vector<std::uint8_t>{'4', '.', '1'}}).has_value());
  EXPECT_TRUE(v.Equals(Must("4.1")));

  auto failed = v.Scan(util::ColumnValue{std::string("4. 1")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(v.Raw, "");

  for (const util::ColumnValue& other : {util::ColumnValue{}, util::ColumnValue{std::int64_t{4}},
                                         util::ColumnValue{1.5}, util::ColumnValue{true}}) {
    util::Version s = Must("1.0");
    ASSERT_TRUE(s.Scan(other).has_value());
    EXPECT_FALSE(s.Set);
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(util::Version{}.Value().value()));
}

}  // namespace
