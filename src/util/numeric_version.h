#pragma once

// The version form that R versions, the program's own version and package
// versions share (R's numeric_version): the text exactly as given and the
// numbers read out of it at "." and "-". Versions are equal when their texts
// are; each version type built on this one adds its own order and its own
// ways of being read.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace util {

struct NumericVersion {
  std::string Raw;  // the version text, unchanged
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  std::int64_t Rev = 0;
  std::vector<std::int64_t> Parts;  // every number in order, possibly more than four
  bool Set = false;                 // Raw was parsed without error

  // Reads Parts and Major, Minor, Patch, Rev from Raw, which is split at "."
  // and "-". On failure nothing changes. Does not touch Set.
  Status Parse();

  const std::string& String() const { return Raw; }
  // Same text and same Set.
  bool Equals(const NumericVersion& other) const { return Raw == other.Raw && Set == other.Set; }

  // A set version is the JSON string of Raw, an unset one null.
  Result<std::string> MarshalJSON() const;
};

}  // namespace util

// Every version built on NumericVersion prints as its text.
template <typename V>
struct fmt::formatter<V, char, std::enable_if_t<std::is_base_of_v<util::NumericVersion, V>>>
    : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const V& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.Raw, ctx);
  }
};
