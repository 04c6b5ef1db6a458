#include "cranifest/version/version.h"

#include "util/json_text.h"
#include "util/version_numbers.h"

namespace version {

namespace {

using Numbers = std::vector<std::int64_t>;

// The walks over a's numbers shared by both version types.
bool PartsGreater(const Numbers& a, const Numbers& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= b.size()) return true;
    if (a[i] > b[i]) return true;
    if (a[i] < b[i]) return false;
  }
  return false;
}

bool PartsLess(const Numbers& a, const Numbers& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= b.size()) return false;
    if (a[i] > b[i]) return false;
    if (a[i] < b[i]) return true;
  }
  return b.size() > a.size();
}

bool PartsLessOrEqual(const Numbers& a, const Numbers& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i >= b.size()) return false;
    if (a[i] > b[i]) return false;
    if (a[i] < b[i]) return true;
  }
  return true;
}

// Parses `raw` at `separators` and hands the numbers to `store`.
template <typename Store>
util::Status ParseInto(const std::string& raw, std::string_view separators, Store store) {
  auto numbers = util::ParseVersionNumbers(raw, separators);
  if (!numbers) return std::unexpected(numbers.error());
  store(std::move(*numbers));
  return {};
}

}  // namespace

util::Status Version::Parse() {
  return ParseInto(Raw, ".-", [this](Numbers numbers) {
    Parts = std::move(numbers);
    std::int64_t* positional[] = {&Major, &Minor, &Patch, &Rev};
    for (std::size_t i = 0; i < std::size(positional) && i < Parts.size(); ++i) {
      *positional[i] = Parts[i];
    }
  });
}

bool Version::Equals(const Version& other) const { return Raw == other.Raw && Set == other.Set; }

bool Version::GreaterThan(const Version& other) const {
  return Set && other.Set && PartsGreater(Parts, other.Parts);
}

bool Version::LessThan(const Version& other) const {
  return Set && other.Set && PartsLess(Parts, other.Parts);
}

util::Result<std::string> Version::MarshalJSON() const {
  if (!Set) return std::string("null");
  return util::QuoteJson(Raw, true);
}

void Version::DecodeNull() {
  Set = false;
  Raw.clear();
}

void Version::DecodeText(std::string text) {
  Raw = std::move(text);
  if (auto parsed = Parse(); !parsed) {
    Err = std::make_shared<const util::Error>(parsed.error());
    return;
  }
  Err.reset();
  Set = true;
}

util::Status Version::UnmarshalJSON(std::string_view json) {
  auto text = util::DecodeJsonStringOrNull(json, "decoding version");
  if (!text) return std::unexpected(text.error());
  if (text->has_value()) {
    DecodeText(std::move(**text));
  } else {
    DecodeNull();
  }
  return {};
}

util::Result<Version> ParseNewVersion(std::string_view text) {
  Version v;
  v.Raw = std::string(text);
  if (text.empty()) return v;
  if (auto parsed = v.Parse(); !parsed) return std::unexpected(parsed.error());
  v.Set = true;
  return v;
}

util::Status ManifestVersion::Parse() {
  return ParseInto(Raw, "/.", [this](Numbers numbers) {
    Parts = std::move(numbers);
    std::int64_t* positional[] = {&Schema, &Major, &Minor};
    for (std::size_t i = 0; i < std::size(positional) && i < Parts.size(); ++i) {
      *positional[i] = Parts[i];
    }
  });
}

bool ManifestVersion::Equals(const ManifestVersion& other) const {
  return Raw == other.Raw && Set == other.Set;
}

bool ManifestVersion::EqualsMajor(const ManifestVersion& other) const {
  return Set == other.Set && Schema == other.Schema && Major == other.Major;
}

bool ManifestVersion::GreaterThan(const ManifestVersion& other) const {
  return Set && other.Set && PartsGreater(Parts, other.Parts);
}

bool ManifestVersion::LessThan(const ManifestVersion& other) const {
  return Set && other.Set && PartsLess(Parts, other.Parts);
}

bool ManifestVersion::LessThanOrEqual(const ManifestVersion& other) const {
  if (Set != other.Set) return false;
  if (!Set) return true;
  return PartsLessOrEqual(Parts, other.Parts);
}

bool ManifestVersion::LessThanMajor(const ManifestVersion& other) const {
  if (Set != other.Set) return false;
  return Schema < other.Schema || (Schema == other.Schema && Major < other.Major);
}

util::Result<std::string> ManifestVersion::MarshalJSON() const {
  if (!Set) return std::string("null");
  return util::QuoteJson(Raw, true);
}

util::Status ManifestVersion::UnmarshalJSON(std::string_view json) {
  auto text = util::DecodeJsonStringOrNull(json, "decoding manifest version");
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

util::Result<ManifestVersion> ParseNewManifestVersion(std::string_view text) {
  ManifestVersion v;
  v.Raw = std::string(text);
  if (text.empty()) return v;
  if (auto parsed = v.Parse(); !parsed) return std::unexpected(parsed.error());
  v.Set = true;
  return v;
}

}  // namespace version
