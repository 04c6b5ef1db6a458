/*
 * Converts Bioconductor version records to and from JSON and sorts them. Reading goes through
 * rawBiocVersion, which has the shape of the JSON object, and FromRaw then joins its two type
 * lists into one; MarshalJSON splits them again by IsBaseType. The manifest functions apply the
 * same conversions to an array, and both decoding entry points share decodeManifest, differing
 * only in how they obtain the padded buffer.
 */
#include "cranifest/metadata/bioconductor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cranifest/metadata/json_decode.h"
#include "util/json_text.h"
#include "util/version.h"

namespace metadata {

namespace {

using namespace detail;

// The JSON object exactly as it is written and read; the conversions between
// it and BioconductorVersion happen once in each direction.
struct rawBiocVersion {
  std::string Version;
  bool Devel = false;
  bool Release = false;
  std::vector<std::string> Types;
  std::vector<std::string> AdditionalTypes;
};

// Taken by value so that the strings can be moved out. Types ["bioc"] and additional types
// ["books"] become the single list bioc, books, and AdditionalTypes of the result stays empty.
BioconductorVersion FromRaw(rawBiocVersion raw) {
  BioconductorVersion v;
  v.Version = std::move(raw.Version);
  v.Devel = raw.Devel;
  v.Release = raw.Release;
  v.Types = std::move(raw.Types);
  v.Types.insert(v.Types.end(), std::make_move_iterator(raw.AdditionalTypes.begin()),
                 std::make_move_iterator(raw.AdditionalTypes.end()));
  return v;
}

bool IsBaseType(std::string_view type) {
  return std::find(BaseRepositoryTypes.begin(), BaseRepositoryTypes.end(), type) !=
         BaseRepositoryTypes.end();
}

util::Version SortKey(const BioconductorVersion& v) {
  // Text that does not parse gets the default version as its key, so sorting has a key for every
  // record and no error to handle.
  return util::ParseNewVersion(v.Version).value_or(util::Version{});
}

}  // namespace

namespace detail {

using R = rawBiocVersion;
// Ties each JSON key to its member for reading. A new field also needs handling in FromRaw and in
// MarshalJSON, which writes its keys by hand.
template <>
const Fields<R> kFields<R>{Key<&R::Version>("version"), Key<&R::Devel>("devel"),
                           Key<&R::Release>("release"), Key<&R::Types>("types"),
                           Key<&R::AdditionalTypes>("additional_types")};

}  // namespace detail

util::Status BioconductorVersion::UnmarshalJSON(std::string_view json) {
  // The view promises no readable bytes past its end, hence the padded copy. The record is
  // replaced as a whole, and only after decoding succeeded; on an error it keeps its old content.
  auto raw = DecodeDocument<rawBiocVersion>(CopyPadded(json), "decoding Bioconductor version",
                                            od::json_type::object);
  if (!raw) return std::unexpected(raw.error());
  *this = FromRaw(std::move(*raw));
  return {};
}

util::Result<std::string> BioconductorVersion::MarshalJSON() const {
  rawBiocVersion raw;
  raw.Version = Version;
  raw.Devel = Devel;
  raw.Release = Release;
  raw.AdditionalTypes = AdditionalTypes;
  // With Types {bioc, books} and AdditionalTypes {x}, "types" gets bioc and "additional_types"
  // gets x, books. Reading that back gives Types {bioc, x, books}, so the order can change.
  for (const std::string& type : Types) {
    (IsBaseType(type) ? raw.Types : raw.AdditionalTypes).push_back(type);
  }

  // ordered_json writes keys in the order they are added; the plain json type would sort them by
  // name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = raw.Version;
  if (raw.Devel) j["devel"] = true;
  if (raw.Release) j["release"] = true;
  j["types"] = raw.Types;  // [] when empty
  if (!raw.AdditionalTypes.empty()) j["additional_types"] = raw.AdditionalTypes;
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  std::string out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Must follow dump: escapes put into the strings beforehand would have their backslashes escaped
  // again.
  util::EscapeJsonHtml(out);
  return out;
}

bool BioconductorVersionNewer(const BioconductorVersion& a, const BioconductorVersion& b) {
  return util::CompareVersions(SortKey(a), SortKey(b)) == 1;
}

void SortBioconductorVersions(BioconductorVersionSlice& versions) {
  // Parse each version once rather than in every comparison.
  std::vector<std::pair<util::Version, BioconductorVersion>> keyed;
  keyed.reserve(versions.size());
  // std::move(v) is only a cast; the record is moved when the pair is built, after SortKey has
  // read it.
  for (auto& v : versions) keyed.emplace_back(SortKey(v), std::move(v));
  // std::sort is not stable, so records with equal versions may end up in either order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return util::CompareVersions(a.first, b.first) == 1;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) versions[i] = std::move(keyed[i].second);
}

namespace {

util::Result<BioconductorVersionSlice> decodeManifest(const PaddedBuffer& buf) {
  auto raw = DecodeDocument<std::vector<rawBiocVersion>>(buf, "decoding Bioconductor manifest",
                                                         od::json_type::array);
  if (!raw) return std::unexpected(raw.error());
  BioconductorVersionSlice versions;
  versions.reserve(raw->size());
  for (auto& r : *raw) versions.push_back(FromRaw(std::move(r)));
  return versions;
}

}  // namespace

util::Result<BioconductorVersionSlice> DecodeBioconductorManifest(std::string_view json) {
  return decodeManifest(CopyPadded(json));
}

util::Result<BioconductorVersionSlice> DecodeBioconductorManifestInPlace(std::string json) {
  // Stops the build if the header's own constant no longer matches the padding that simdjson
  // requires.
  static_assert(kJsonPadding == simdjson::SIMDJSON_PADDING);
  return decodeManifest(TakePadded(std::move(json)));
}

util::Result<std::string> EncodeBioconductorManifest(const BioconductorVersionSlice& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    auto one = versions[i].MarshalJSON();
    // One record that fails to encode fails the whole manifest; no partial array is returned.
    if (!one) return one;
    if (i > 0) out += ',';
    out += *one;
  }
  out += ']';
  return out;
}

}  // namespace metadata
