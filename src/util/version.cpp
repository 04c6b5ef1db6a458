#include "util/version.h"

#include <fmt/format.h>

#include "util/version_numbers.h"

namespace util {

std::string Version::Short() const { return fmt::format("{}.{}", Major, Minor); }

Status Version::UnmarshalJSON(std::string_view json) {
  return DecodeVersionJson(*this, json, "decoding version");
}

Status Version::UnmarshalText(std::string_view text) {
  *this = Version{};
  if (text.empty()) return {};
  return ParseVersionText(*this, std::string(text));
}

Status Version::Scan(const ColumnValue& value) {
  std::string text;
  if (const auto* s = std::get_if<std::string>(&value)) {
    text = *s;
  } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
    text.assign(bytes->begin(), bytes->end());
  } else {
    Set = false;
    return {};
  }
  auto parsed = ParseVersionText(*this, std::move(text));
  if (!parsed) Raw.clear();
  return parsed;
}

Result<ColumnValue> Version::Value() const {
  // One value, then returned: g++ 12 with the sanitizers warns that a
  // variant built inside the return statement may be used uninitialized
  // (-Wmaybe-uninitialized, a false positive).
  ColumnValue value;
  if (Set) value = Raw;
  return value;
}

Result<Version> ParseNewVersion(std::string_view text) { return ParseNewVersionOf<Version>(text); }

Version NewVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  Version v;
  v.Raw = fmt::format("{}.{}.{}", major, minor, patch);
  v.Major = major;
  v.Minor = minor;
  v.Patch = patch;
  v.Parts = {major, minor, patch};
  v.Set = true;
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  if (!a.Set) return b.Set ? -1 : 0;
  if (!b.Set) return 1;

  std::vector<std::int64_t> pa = a.Parts;
  std::vector<std::int64_t> pb = b.Parts;
  if (pa.size() < 4) pa.resize(4, 0);
  if (pb.size() < 4) pb.resize(4, 0);
  // Number by number; a list that extends an equal one is the greater.
  if (pa != pb) return pa < pb ? -1 : 1;

  const int byText = a.Raw.compare(b.Raw);
  if (byText == 0) return 0;
  return byText > 0 ? 1 : -1;
}

}  // namespace util
