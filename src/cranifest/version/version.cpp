/*
 * Compares versions and decodes them from JSON, leaving the reading of numbers to the util
 * helpers. GreaterThan and LessThan need both sides set, so an unset version is neither. Version
 * decoding keeps a parse error in the object and still succeeds, while ManifestVersion hands back
 * the status of its helper.
 */
#include "cranifest/version/version.h"

#include "util/version_numbers.h"

namespace version {

bool Version::GreaterThan(const Version& other) const {
  return Set && other.Set && Parts > other.Parts;
}

bool Version::LessThan(const Version& other) const {
  return Set && other.Set && Parts < other.Parts;
}

void Version::DecodeNull() {
  // Clearing Set is enough to take Parts out of the order comparisons, which test it first.
  Set = false;
  Raw.clear();
}

void Version::DecodeText(std::string text) {
  if (auto parsed = util::ParseVersionText(*this, std::move(text)); !parsed) {
    Err = std::make_shared<const util::Error>(parsed.error());
    return;
  }
  // Drops the error that an earlier decode into the same object may have left.
  Err.reset();
}

util::Status Version::UnmarshalJSON(std::string_view json) {
  auto text = util::DecodeJsonStringOrNull(json, "decoding version");
  if (!text) return std::unexpected(text.error());
  // The outer result holds a decoding error, the inner optional is empty for a JSON null.
  if (text->has_value()) {
    DecodeText(std::move(**text));
  } else {
    DecodeNull();
  }
  return {};
}

util::Result<Version> ParseNewVersion(std::string_view text) {
  return util::ParseNewVersionOf<Version>(text);
}

util::Status ManifestVersion::Parse() {
  return util::ParseVersionFields(Raw, "/.", Parts, {&Schema, &Major, &Minor});
}

bool ManifestVersion::Equals(const ManifestVersion& other) const {
  // Text decides, so 4/2 and 4.2 are unequal although their Parts match and each is
  // LessThanOrEqual to the other.
  return Raw == other.Raw && Set == other.Set;
}

bool ManifestVersion::EqualsMajor(const ManifestVersion& other) const {
  return Set == other.Set && Schema == other.Schema && Major == other.Major;
}

bool ManifestVersion::GreaterThan(const ManifestVersion& other) const {
  return Set && other.Set && Parts > other.Parts;
}

bool ManifestVersion::LessThan(const ManifestVersion& other) const {
  return Set && other.Set && Parts < other.Parts;
}

bool ManifestVersion::LessThanOrEqual(const ManifestVersion& other) const {
  if (Set != other.Set) return false;
  if (!Set) return true;
  return Parts <= other.Parts;
}

bool ManifestVersion::LessThanMajor(const ManifestVersion& other) const {
  if (Set != other.Set) return false;
  // Two unset versions get here as well; with their default zeros neither is less.
  return Schema < other.Schema || (Schema == other.Schema && Major < other.Major);
}

util::Result<std::string> ManifestVersion::MarshalJSON() const {
  return util::VersionJson(Raw, Set);
}

util::Status ManifestVersion::UnmarshalJSON(std::string_view json) {
  return util::DecodeVersionJson(*this, json, "decoding manifest version");
}

util::Result<ManifestVersion> ParseNewManifestVersion(std::string_view text) {
  return util::ParseNewVersionOf<ManifestVersion>(text);
}

}  // namespace version
