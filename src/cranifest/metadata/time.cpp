/*
 * Converts between calendar text and Time values. Parsing checks each field, then FromCivil turns
 * the wall clock into days and seconds, subtracts the zone offset and leaves FromUnix to normalise
 * the nanoseconds. Formatting goes the other way: LocalSeconds adds the offset back, floor
 * division splits the sum into days and seconds of the day, and CivilFromDays gives the date.
 */
#include "cranifest/metadata/time.h"

#include <fmt/format.h>

namespace metadata {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity, where plain division rounds towards zero: -1 / 86400 is 0, but
// the second before 1970 belongs to day -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms, valid far beyond the years used here).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years start in March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 2 / 5 = 0, and 1 January gives (153 * 10 +
  // 2) / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe 135080, so 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096 becomes
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, so 10 and 11 are January and February, for which the return
  // below adds one to the year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; both parsers check it before they call this.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The instant's wall-clock seconds in its zone, or false when that does not
// fit (only for instants far outside any calendar year in use).
bool LocalSeconds(const Time& t, std::int64_t& local) {
  return !__builtin_add_overflow(t.Unix(), static_cast<std::int64_t>(t.Offset()), &local);
}

// Reads the decimal number in text[pos, pos+n) into `out` when every
// character is a digit and the value lies in [lo, hi].
bool Number(std::string_view text, std::size_t pos, std::size_t n, int lo, int hi, int& out) {
  if (pos + n > text.size()) return false;
  // Cannot overflow for the two and four digit fields read here. A failed call leaves `out`
  // untouched.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  // Normalise the nanoseconds into 0..999999999 (saturating at the ends of
  // the range, which no calendar date comes near).
  std::int64_t carry = nanos / 1000000000;
  // The remainder keeps the sign of nanos: -1 leaves carry 0 and remainder -1, which becomes
  // 999999999 with carry -1.
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --carry;
  }
  if (__builtin_add_overflow(unixSeconds, carry, &t.unix_)) {
    // The builtin has stored the wrapped sum by now, so the seconds without the carry are put
    // back.
    t.unix_ = unixSeconds;
  }
  t.nanos_ = nanos;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanos, std::int32_t offsetSeconds) {
  // Months outside 1..12 roll over into neighbouring years.
  std::int64_t y = year + FloorDiv(month - 1, 12);
  // Month 0 gives a floor quotient of -1, hence (-1 + 12) + 1 = 12, December of the year before;
  // month 13 gives January of the next.
  int m = static_cast<int>((month - 1) - FloorDiv(month - 1, 12) * 12) + 1;
  // Counting from the first of the month lets any day number roll over: day 0 is the last day of
  // the previous month.
  const std::int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  const std::int64_t local =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return FromUnix(local - offsetSeconds, nanos, offsetSeconds);
}

int Time::Compare(const Time& other) const {
  if (unix_ != other.unix_) return unix_ < other.unix_ ? -1 : 1;
  if (nanos_ != other.nanos_) return nanos_ < other.nanos_ ? -1 : 1;
  return 0;
}

std::string Time::Date() const {
  std::int64_t local = 0;
  if (!LocalSeconds(*this, local)) return "";
  const Civil c = CivilFromDays(FloorDiv(local, kSecondsPerDay));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

util::Result<std::string> Time::FormatRFC3339() const {
  std::int64_t local = 0;
  if (!LocalSeconds(*this, local)) {
    return util::Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999) {
    return util::Fail("Time.MarshalJSON: year outside of range [0,9999]");
  }
  if (offset_ % 60 != 0 || offset_ <= -24 * 3600 || offset_ >= 24 * 3600) {
    return util::Fail("Time.MarshalJSON: timezone offset cannot be written in RFC 3339");
  }
  // Never negative, because days was rounded down: local -1 gives day -1 and 86399 seconds, or
  // 23:59:59.
  const std::int64_t secs = local - days * kSecondsPerDay;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09d}", nanos_);
    // Drops trailing zeros: 500000000 becomes "5" and 1000 becomes "000001". One digit at least
    // remains, as nanos_ is not zero.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int abs = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

util::Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view problem) {
    return util::Failf("parsing time \"{}\" as RFC 3339: {}", text, problem);
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come first, since it keeps the index reads after it in bounds. Two-digit
  // fields may be 0 to 99 here so that the checks below can name the field that is out of range.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || !Number(text, 0, 4, 0, 9999, year) || !Number(text, 5, 2, 0, 99, month) ||
      !Number(text, 8, 2, 0, 99, day) || !Number(text, 11, 2, 0, 99, hour) ||
      !Number(text, 14, 2, 0, 99, minute) || !Number(text, 17, 2, 0, 99, second)) {
    return bad("expected the form YYYY-MM-DDTHH:MM:SS followed by a zone");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      // Reaches 0 after nine digits, so further digits are accepted but add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing digits after the decimal point");
  }

  std::int32_t offset = 0;
  // Takes all the remaining text, so anything after a valid zone makes the parse fail.
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int zh = 0, zm = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !Number(zone, 1, 2, 0, 99, zh) || !Number(zone, 4, 2, 0, 99, zm)) {
      return bad("expected a zone Z, +HH:MM or -HH:MM after the time");
    }
    if (zh > 23 || zm > 59) return bad("time zone offset out of range");
    offset = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

util::Result<Time> ParseDate(std::string_view text) {
  int year = 0, month = 0, day = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Number(text, 0, 4, 0, 9999, year) ||
      !Number(text, 5, 2, 0, 99, month) || !Number(text, 8, 2, 0, 99, day)) {
    return util::Failf("parsing time \"{}\": expected the form YYYY-MM-DD", text);
  }
  if (month < 1 || month > 12) return util::Failf("parsing time \"{}\": month out of range", text);
  if (day < 1 || day > DaysIn(month, year)) {
    return util::Failf("parsing time \"{}\": day out of range", text);
  }
  return Time::FromCivil(year, month, day);
}

}  // namespace metadata
