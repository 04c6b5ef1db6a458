#pragma once

// R versions and product versions: a NumericVersion ordered by its numbers,
// with the text as the last tie-break, and read from JSON, plain text or a
// database column.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/column_value.h"
#include "util/error.h"
#include "util/numeric_version.h"

namespace util {

struct Version : NumericVersion {
  // Major and Minor joined by a dot, such as "4.2" for 4.2.1.
  std::string Short() const;

  // null: unset with empty Raw. A string: Raw becomes it and is parsed (the
  // parse error is returned); on success Set. Anything else fails.
  Status UnmarshalJSON(std::string_view json);
  // Replaces the version by one read from `text`; empty text leaves it unset.
  Status UnmarshalText(std::string_view text);

  // Database forms: text or bytes are parsed (on failure Raw is emptied and
  // the error returned); any other value, null included, makes it unset.
  Status Scan(const ColumnValue& value);
  // Raw as text for a set version, null for an unset one.
  Result<ColumnValue> Value() const;
};

// The version of `text`, Set. Empty text gives an unset version and no error;
// text that does not parse gives the error (callers that go on with the empty
// version get an unset one).
Result<Version> ParseNewVersion(std::string_view text);

// The set version major.minor.patch, with that text.
Version NewVersion(std::int64_t major, std::int64_t minor, std::int64_t patch);

// 1 when a is the newer, -1 when b is, 0 when they are the same. An unset
// version is older than every set one. Numbers decide first (lists shorter
// than four are filled with zeros, longer lists are kept whole); versions with
// the same numbers are ordered by their texts, byte by byte.
int CompareVersions(const Version& a, const Version& b);

}  // namespace util
