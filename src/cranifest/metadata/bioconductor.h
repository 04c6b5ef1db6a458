#pragma once

// The Bioconductor versions that the sync service offers ("bioconductor.json":
// a JSON array with one object per version), and their newest-first order.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace metadata {

// The repository types that are written under "types"; every other type is
// written under "additional_types".
inline constexpr std::array<std::string_view, 4> BaseRepositoryTypes = {
    "bioc", "data/annotation", "data/experiment", "workflows"};

struct BioconductorVersion {
  std::string Version;  // such as "3.14"
  bool Devel = false;
  bool Release = false;
  std::vector<std::string> Types;            // after reading: "types", then "additional_types"
  std::vector<std::string> AdditionalTypes;  // empty after reading

  // Reads one JSON object (null gives an empty record).
  util::Status UnmarshalJSON(std::string_view json);
  // Compact JSON: version, devel and release only when true, types (the base
  // types among Types, [] when none), additional_types only when not empty
  // (AdditionalTypes, then the other Types); <, > and & escaped.
  util::Result<std::string> MarshalJSON() const;
};

using BioconductorVersionSlice = std::vector<BioconductorVersion>;

// Newest first: true when a's version is newer than b's, both read as R
// versions; versions that do not parse come after all others.
bool BioconductorVersionNewer(const BioconductorVersion& a, const BioconductorVersion& b);
void SortBioconductorVersions(BioconductorVersionSlice& versions);

// The manifest: a JSON array of objects (null gives an empty list).
util::Result<BioconductorVersionSlice> DecodeBioconductorManifest(std::string_view json);
// The same for a text that is taken over: one with room for kJsonPadding more
// bytes after its end is decoded in place, without a copy.
util::Result<BioconductorVersionSlice> DecodeBioconductorManifestInPlace(std::string json);
// The room that the JSON parser reads past the end of a text.
inline constexpr std::size_t kJsonPadding = 64;
// Writes a manifest: the records' JSON in a compact array.
util::Result<std::string> EncodeBioconductorManifest(const BioconductorVersionSlice& versions);

}  // namespace metadata
