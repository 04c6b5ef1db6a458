#include "util/version.h"

#include <algorithm>

#include "util/json_text.h"
#include "util/version_numbers.h"

namespace util {

namespace {

constexpr std::string_view kSeparators = ".-";

}  // namespace

Status Version::Parse() {
  auto numbers = ParseVersionNumbers(Raw, kSeparators);
  if (!numbers) return std::unexpected(numbers.error());
  Parts = std::move(*numbers);
  std::int64_t* positional[] = {&Major, &Minor, &Patch, &Rev};
  for (std::size_t i = 0; i < std::size(positional) && i < Parts.size(); ++i) {
    *positional[i] = Parts[i];
  }
  return {};
}

std::string Version::Short() const { return fmt::format("{}.{}", Major, Minor); }

bool Version::Equals(const Version& other) const { return Raw == other.Raw && Set == other.Set; }

Result<std::string> Version::MarshalJSON() const {
  if (!Set) return std::string("null");
  return QuoteJson(Raw, true);
}

Status Version::UnmarshalJSON(std::string_view json) {
  auto text = DecodeJsonStringOrNull(json, "decoding version");
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) {
    Set = false;
    Raw.clear();
    return {};
  }
  Raw = std::move(**text);
  if (auto parsed = Parse(); !parsed) return parsed;
  Set = true;
  return {};
}

Status Version::UnmarshalText(std::string_view text) {
  *this = Version{};
  Raw = std::string(text);
  if (Raw.empty()) return {};
  if (auto parsed = Parse(); !parsed) return parsed;
  Set = true;
  return {};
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
  Raw = std::move(text);
  if (auto parsed = Parse(); !parsed) {
    Raw.clear();
    return parsed;
  }
  Set = true;
  return {};
}

Result<ColumnValue> Version::Value() const {
  // One value, then returned: g++ 12 with the sanitizers warns that a
  // variant built inside the return statement may be used uninitialized
  // (-Wmaybe-uninitialized, a false positive).
  ColumnValue value;
  if (Set) value = Raw;
  return value;
}

Result<Version> ParseNewVersion(std::string_view text) {
  Version v;
  if (text.empty()) return v;
  v.Raw = std::string(text);
  if (auto parsed = v.Parse(); !parsed) return std::unexpected(parsed.error());
  v.Set = true;
  return v;
}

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
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (i >= pb.size()) return 1;
    if (pa[i] > pb[i]) return 1;
    if (pa[i] < pb[i]) return -1;
  }
  if (pb.size() > pa.size()) return -1;

  const int byText = a.Raw.compare(b.Raw);
  if (byText == 0) return 0;
  return byText > 0 ? 1 : -1;
}

}  // namespace util
