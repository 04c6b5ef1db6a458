#pragma once

// Package versions (the text a package's DESCRIPTION carries, such as 1.0-2)
// and manifest versions (schema versions such as 3.1 or 4/2.1). Both keep
// their text unchanged beside the numbers read out of it; equality is
// equality of text, order is by the numbers.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/numeric_version.h"

namespace version {

struct Version : util::NumericVersion {
  // The parse error that JSON decoding kept; null when there is none. (A
  // pointer keeps the many versions of a large checkpoint small.)
  std::shared_ptr<const util::Error> Err;

  // Lexicographic order over Parts; false unless both are set. A list that
  // extends an equal prefix is the greater (1.2.0 > 1.2); the same numbers
  // (1.2 and 1.02) are neither greater nor less.
  bool GreaterThan(const Version& other) const;
  bool LessThan(const Version& other) const;

  // Reads a JSON string or null. A text that does not parse still decodes:
  // Raw keeps it, Set stays as it was and the parse error goes to Err.
  util::Status UnmarshalJSON(std::string_view json);

  // The two steps of UnmarshalJSON once the JSON value is known, for record
  // decoders that read the value themselves.
  void DecodeNull();
  void DecodeText(std::string text);
};

// The version of `text`, Set; empty text gives an unset version and no error.
// On a parse error the error is returned (the version would be unset, with
// the text kept).
util::Result<Version> ParseNewVersion(std::string_view text);

struct ManifestVersion {
  std::string Raw;  // the version text, unchanged
  std::int64_t Schema = 0;
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::vector<std::int64_t> Parts;
  bool Set = false;

  // Reads Parts and Schema, Major, Minor from Raw, split at "/" and "." (not
  // at "-": 3-1 is the single number 31).
  util::Status Parse();

  const std::string& String() const { return Raw; }
  bool Equals(const ManifestVersion& other) const;
  // Same Set, Schema and Major; Minor and later numbers are ignored.
  bool EqualsMajor(const ManifestVersion& other) const;
  bool GreaterThan(const ManifestVersion& other) const;
  bool LessThan(const ManifestVersion& other) const;
  // False when exactly one is set, true when neither is; otherwise the
  // lexicographic order over Parts, a prefix counting as less or equal.
  bool LessThanOrEqual(const ManifestVersion& other) const;
  // Same Set, and a smaller Schema, or the same Schema and a smaller Major.
  bool LessThanMajor(const ManifestVersion& other) const;

  util::Result<std::string> MarshalJSON() const;
  // As for Version, except that a parse failure is a decoding error.
  util::Status UnmarshalJSON(std::string_view json);
};

util::Result<ManifestVersion> ParseNewManifestVersion(std::string_view text);

}  // namespace version

template <>
struct fmt::formatter<version::ManifestVersion> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const version::ManifestVersion& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.Raw, ctx);
  }
};
