/*
 * Checks how timestamps are parsed, compared and written back as RFC 3339 text, with failures
 * arriving as error results that carry a message. A parsed time holds both an instant, seen
 * through Unix and the comparisons, and the zone it was written in, seen through Date and
 * FormatRFC3339, and the cases keep the two apart. The tests share no state and can run in any
 * order.
 */
#include "cranifest/metadata/time.h"

#include <gtest/gtest.h>

namespace {

using metadata::Time;

// A default-constructed value is midnight UTC on 1 January of year 1, not the Unix epoch, and
// parsing that same text yields a zero value again.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339().value(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Date(), "0001-01-01");
  EXPECT_TRUE(metadata::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// The 23:30-05:00 and 01:00+02:00 rows fall on 2 July and 30 June in UTC, yet Date must stay on 1
// July. An offset of +00:00 is written as Z, trailing zeros of a fraction are dropped, and digits
// past the ninth are not kept. A fraction leaves Unix at the whole second.
TEST(Time, ParseAndFormatRFC3339) {
  struct Case {
    std::string_view in;
    std::string_view out;  // written form
    std::int64_t unix;
    std::string_view date;  // in the text's own zone
  } cases[] = {
      {"2022-07-01T00:00:00Z", "2022-07-01T00:00:00Z", 1656633600, "2022-07-01"},
      {"2022-07-01T23:30:00-05:00", "2022-07-01T23:30:00-05:00", 1656736200, "2022-07-01"},
      {"2022-07-01T01:00:00+02:00", "2022-07-01T01:00:00+02:00", 1656630000, "2022-07-01"},
      {"2022-07-01T00:00:00+00:00", "2022-07-01T00:00:00Z", 1656633600, "2022-07-01"},
      {"2020-02-29T12:00:00.5Z", "2020-02-29T12:00:00.5Z", 1582977600, "2020-02-29"},
      {"2020-02-29T12:00:00.123456789123Z", "2020-02-29T12:00:00.123456789Z", 1582977600,
       "2020-02-29"},
      {"2020-02-29T12:00:00.000Z", "2020-02-29T12:00:00Z", 1582977600, "2020-02-29"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1, "1969-12-31"},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T23:59:59+23:59", 253402214459, "9999-12-31"},
  };
  for (const auto& c : cases) {
    auto t = metadata::ParseRFC3339(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a time.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Date(), c.date) << c.in;
    EXPECT_EQ(t->FormatRFC3339().value(), c.out) << c.in;
  }
}

// The separator T and the zone Z must be upper case, second 60 is refused even though leap seconds
// exist, and a sign cannot stand in for a digit of the year.
TEST(Time, RejectsWhatIsNotRFC3339) {
  for (std::string_view bad : {"",
                               "2022-07-01",
                               "2022-07-01T00:00:00",
                               "2022-07-01 00:00:00Z",
                               "2022-07-01t00:00:00Z",
                               "2022-07-01T00:00:00z",
                               "2022-13-01T00:00:00Z",
                               "2022-02-29T00:00:00Z",
                               "2022-00-10T00:00:00Z",
                               "2022-07-01T24:00:00Z",
                               "2022-07-01T00:60:00Z",
                               "2022-07-01T00:00:60Z",
                               "2022-07-01T00:00:00.Z",
                               "2022-07-01T00:00:00+0500",
                               "2022-07-01T00:00:00+24:00",
                               "2022-07-01T00:00:00+05:60",
                               "2022-07-01T00:00:00Zjunk",
                               "22-07-01T00:00:00Z",
                               "2022-7-01T00:00:00Z",
                               "+022-07-01T00:00:00Z",
                               "2022-07-01T00:00:00 Z"}) {
    auto t = metadata::ParseRFC3339(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_NE(t.error().Message().find("as RFC 3339"), std::string::npos);
  }
}

TEST(Time, ComparesInstantsAcrossZones) {
  auto utc = metadata::ParseRFC3339("2022-07-01T05:00:00Z").value();
  auto east = metadata::ParseRFC3339("2022-07-01T07:00:00+02:00").value();
  // One nanosecond is enough to order two times, so comparisons must look past the whole seconds
  // that Unix returns.
  auto later = metadata::ParseRFC3339("2022-07-01T05:00:00.000000001Z").value();
  EXPECT_TRUE(utc.Equal(east));
  EXPECT_NE(utc.Date(), "");
  EXPECT_TRUE(utc.Before(later));
  EXPECT_TRUE(later.After(east));
  EXPECT_EQ(utc.Compare(later), -1);
}

// A bare date means midnight UTC. The form is checked as well as the calendar: 2022-7-14 is a real
// day but lacks the two-digit month, so it gets the form message, not a range message.
TEST(Time, ParseDate) {
  auto d = metadata::ParseDate("2022-07-14");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Equal(metadata::ParseRFC3339("2022-07-14T00:00:00Z").value()));
  EXPECT_EQ(d->Date(), "2022-07-14");
  EXPECT_TRUE(metadata::ParseDate("2024-02-29").has_value());

  struct Case {
    std::string_view in, message;
  } cases[] = {
      {"2022-13-01", "parsing time \"2022-13-01\": month out of range"},
      {"2022-02-30", "parsing time \"2022-02-30\": day out of range"},
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2022-7-14", "parsing time \"2022-7-14\": expected the form YYYY-MM-DD"},
      {"2022-07-14T00:00:00Z",
       "parsing time \"2022-07-14T00:00:00Z\": expected the form YYYY-MM-DD"},
      {"", "parsing time \"\": expected the form YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto bad = metadata::ParseDate(c.in);
    ASSERT_FALSE(bad.has_value()) << c.in;
    EXPECT_EQ(bad.error().Message(), c.message);
  }
}

// Year 1 less 400 spans of 366 days lands before year 0, and 300000000000 seconds lands beyond
// year 9999, so neither fits a four-digit year. Such times can still be built; only writing them
// fails.
TEST(Time, FormatFailsOutsideWritableRange) {
  EXPECT_FALSE(Time::FromUnix(Time::kZeroUnix - 400LL * 366 * 86400).FormatRFC3339().has_value());
  EXPECT_FALSE(Time::FromUnix(300000000000).FormatRFC3339().has_value());
  EXPECT_FALSE(Time::FromUnix(0, 0, 30).FormatRFC3339().has_value());  // seconds in the offset
  // Adding the one-hour offset to INT64_MAX would overflow, so this must end in an error result
  // and not in a wrapped date.
  auto extreme = Time::FromUnix(INT64_MAX, 0, 3600);
  EXPECT_FALSE(extreme.FormatRFC3339().has_value());
  EXPECT_EQ(Time::FromCivil(2021, 3, 4, 5, 6, 7, 8000, -3600).FormatRFC3339().value(),
            "2021-03-04T05:06:07.000008-01:00");
}

}  // namespace
