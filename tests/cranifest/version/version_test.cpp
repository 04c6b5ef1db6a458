/*
 * Checks two related version types: package versions, split at dots and dashes, and manifest
 * versions, split at slashes and dots. Text goes through a parse function or UnmarshalJSON into
 * numeric Parts, which the ordering methods compare, while formatting and MarshalJSON give back
 * the original spelling. An unset version, made from empty text or JSON null, is a valid state
 * with its own comparison results. The types differ most in JSON: unparsable text is kept in a
 * package version but fails a manifest version.
 */
#include "cranifest/version/version.h"

#include <gtest/gtest.h>

namespace {

// Fatal gtest assertions need a function returning void, so a parse failure is recorded with
// EXPECT and the caller carries on with an unset version.
version::Version V(std::string_view text) {
  auto v = version::ParseNewVersion(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(version::Version{});
}

version::ManifestVersion M(std::string_view text) {
  auto v = version::ParseNewManifestVersion(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(version::ManifestVersion{});
}

// Characters that are not digits are dropped inside a piece, so 1.2a gives 1 and 2, and x.y gives
// two zeros. An empty piece between separators adds no part, which is why 1..2 has two parts and
// text made only of separators has none. That last version is still Set, unlike the one from empty
// text.
TEST(PackageVersion, ParsesAtDotsAndDashes) {
  auto v = V("2.1.0.9000");
  EXPECT_TRUE(v.Set);
  EXPECT_EQ(fmt::format("{}", v), "2.1.0.9000");
  EXPECT_EQ(v.Parts, (std::vector<std::int64_t>{2, 1, 0, 9000}));
  EXPECT_EQ(v.Rev, 9000);
  EXPECT_EQ(V("1.0-2").Parts, (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(V("1.2a").Parts, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(V("1..2").Parts, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(V("x.y").Parts, (std::vector<std::int64_t>{0, 0}));
  auto separatorsOnly = V(".-.");
  EXPECT_TRUE(separatorsOnly.Set);
  EXPECT_TRUE(separatorsOnly.Parts.empty());

  auto empty = version::ParseNewVersion("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Set);
}

// The 20-digit part exceeds the largest 64-bit signed value, 9223372036854775807, and must fail
// without wrapping. Both messages quote the whole input, not just the offending part.
TEST(PackageVersion, ParseErrorsQuoteTheWholeText) {
  auto big = version::ParseNewVersion("1.12345678901234567890");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "Unable to parse version: '1.12345678901234567890'");
  auto space = version::ParseNewVersion("1.0 beta");
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error().Message(),
            "Unable to parse version that contains whitespace: '1.0 beta'");
}

// A dash is no separator here. It is dropped like other stray characters and the digits around it
// join, so 3-1 becomes the single part 31.
TEST(ManifestVersion, ParsesAtSlashesAndDotsOnly) {
  auto v = M("4/2.1");
  EXPECT_EQ(v.Parts, (std::vector<std::int64_t>{4, 2, 1}));
  EXPECT_EQ(v.Schema, 4);
  EXPECT_EQ(v.Major, 2);
  EXPECT_EQ(v.Minor, 1);
  EXPECT_EQ(fmt::format("{}", v), "4/2.1");
  EXPECT_EQ(M("3-1").Parts, (std::vector<std::int64_t>{31}));
  EXPECT_EQ(M("3-1").Schema, 31);
  EXPECT_FALSE(version::ParseNewManifestVersion("3. 1").has_value());
}

TEST(PackageVersion, Order) {
  struct Case {
    std::string_view a, b;
    bool greater, less, equal;
  } cases[] = {
      {"1.2.3.0", "1.2.3", true, false, false},
      {"1.2.3", "1.2.3.0", false, true, false},
      {"1.02", "1.2", false, false, false},
      {"1.10", "1.9", true, false, false},
      {"1.0-2", "1.0-2", false, false, true},
      {"1.0", "1.0.0.1", false, true, false},
      {"", "", false, false, true},
      {"1.0", "", false, false, false},
      {"", "1.0", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = V(c.a);
    auto b = V(c.b);
    EXPECT_EQ(a.GreaterThan(b), c.greater) << c.a << " > " << c.b;
    EXPECT_EQ(a.LessThan(b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(a.Equals(b), c.equal) << c.a << " == " << c.b;
  }
}

// The major comparisons look at the first two parts together: 3.1 and 3.1.4 count as equal, while
// 3.1.9 is below 3.2. Unlike package versions, where two unset values are only shown to be equal,
// the table also fixes that unset is less than or equal to unset.
TEST(ManifestVersion, Order) {
  struct Case {
    std::string_view a, b;
    bool less, lessOrEqual, equalsMajor, lessMajor;
  } cases[] = {
      {"3.1", "3.1.4", true, true, true, false}, {"3.1.4", "3.1", false, false, true, false},
      {"3.1", "3.1", false, true, true, false},  {"3.01", "3.1", false, true, true, false},
      {"3.1.9", "3.2", true, true, false, true}, {"2.9", "3.0", true, true, false, true},
      {"4", "3.9", false, false, false, false},  {"", "", false, true, true, false},
      {"", "3.1", false, false, false, false},   {"3.1", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto a = M(c.a);
    auto b = M(c.b);
    EXPECT_EQ(a.LessThan(b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(a.LessThanOrEqual(b), c.lessOrEqual) << c.a << " <= " << c.b;
    EXPECT_EQ(a.EqualsMajor(b), c.equalsMajor) << c.a << " ~ " << c.b;
    EXPECT_EQ(a.LessThanMajor(b), c.lessMajor) << c.a << " <major " << c.b;
  }
  EXPECT_TRUE(M("3.2").GreaterThan(M("3.1.9")));
  EXPECT_FALSE(M("3.1").Equals(M("3.1.0")));
}

// Decoding succeeds here although the text is invalid: Raw holds the text, Err the reason, and Set
// stays false. Because output depends on Set, writing this version back gives null and loses the
// text.
TEST(PackageVersion, JsonKeepsUnparsableText) {
  version::Version v;
  ASSERT_TRUE(v.UnmarshalJSON("\"1.0 beta\"").has_value());
  EXPECT_EQ(v.Raw, "1.0 beta");
  EXPECT_FALSE(v.Set);
  ASSERT_TRUE(v.Err);
  EXPECT_EQ(v.Err->Message(), "Unable to parse version that contains whitespace: '1.0 beta'");
  EXPECT_EQ(v.MarshalJSON().value(), "null");

  version::ManifestVersion m;
  auto failed = m.UnmarshalJSON("\"1.0 beta\"");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "Unable to parse version that contains whitespace: '1.0 beta'");
  EXPECT_FALSE(m.Set);
}

TEST(PackageVersion, JsonRoundTripAndNull) {
  auto v = V("1.0-2");
  auto json = v.MarshalJSON().value();
  EXPECT_EQ(json, "\"1.0-2\"");
  version::Version back;
  ASSERT_TRUE(back.UnmarshalJSON(json).has_value());
  EXPECT_TRUE(back.Equals(v));
  EXPECT_EQ(back.Parts, v.Parts);
  EXPECT_FALSE(back.Err);

  EXPECT_EQ(version::Version{}.MarshalJSON().value(), "null");
  // The object still holds 1.0-2 from the decode above, so this shows that null clears earlier
  // contents and does not just leave them alone.
  ASSERT_TRUE(back.UnmarshalJSON("null").has_value());
  EXPECT_FALSE(back.Set);
  EXPECT_EQ(back.Raw, "");
  EXPECT_TRUE(back.Equals(version::Version{}));

  // Only a complete JSON string or null is accepted. A bare number fails even though its text
  // would parse as a version.
  for (std::string_view wrong : {"1", "{\"raw\":\"1.0\"}", "[]", "false", "nul", "\"1.0"}) {
    version::Version w;
    EXPECT_FALSE(w.UnmarshalJSON(wrong).has_value()) << wrong;
    version::ManifestVersion mw;
    EXPECT_FALSE(mw.UnmarshalJSON(wrong).has_value()) << wrong;
  }

  version::ManifestVersion m;
  ASSERT_TRUE(m.UnmarshalJSON("\"4/2.1\"").has_value());
  EXPECT_TRUE(m.Set);
  EXPECT_EQ(m.Minor, 1);
  EXPECT_EQ(m.MarshalJSON().value(), "\"4/2.1\"");
}

}  // namespace
