#pragma once

// Points in time as the sync service's files give them: RFC 3339 texts with a
// zone offset. A Time keeps the instant (UTC seconds and nanoseconds) and the
// offset it was written with, so that its calendar date can be shown in the
// file's own zone. The zero Time is 0001-01-01T00:00:00Z.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace metadata {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to the zero time 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // The instant `unixSeconds` + `nanos` (0 to 999999999) shown in the zone
  // `offsetSeconds` east of UTC.
  static Time FromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0,
                       std::int32_t offsetSeconds = 0);
  // A wall-clock date and time in the zone `offsetSeconds` east of UTC.
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);

  std::int64_t Unix() const { return unix_; }
  std::int32_t Offset() const { return offset_; }
  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }

  // Order and equality of instants; the zones do not matter.
  int Compare(const Time& other) const;
  bool Equal(const Time& other) const { return Compare(other) == 0; }
  bool Before(const Time& other) const { return Compare(other) < 0; }
  bool After(const Time& other) const { return Compare(other) > 0; }

  // The calendar date as YYYY-MM-DD in the time's own zone.
  std::string Date() const;
  // RFC 3339 with fractional seconds only as far as they are not zero, and
  // "Z" for a zero offset. Fails for years outside 0 to 9999 and for offsets
  // that RFC 3339 cannot write.
  util::Result<std::string> FormatRFC3339() const;

 private:
  std::int64_t unix_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (upper-case T and Z,
// a real calendar date, hours 0-23, minutes and seconds 0-59, offsets below 24
// hours). Fractions beyond nanoseconds are cut off.
util::Result<Time> ParseRFC3339(std::string_view text);

// Reads a calendar date "YYYY-MM-DD" as midnight UTC. The error describes the
// problem, such as `parsing time "2022-13-01": month out of range`.
util::Result<Time> ParseDate(std::string_view text);

}  // namespace metadata
