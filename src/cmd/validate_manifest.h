#pragma once

// SHA256SUMS, the manifest a get run leaves in the destination's root: every
// file of the mirror with its size and SHA-256 digest, written so that
// `sha256sum -c SHA256SUMS` run from the root checks it too.
//
//   # any comment
//   # 37140 v3/2/packages/<checksum>.tar.gz      the size of the next line's file
//   <64 hexadecimal digits>  v3/2/packages/<checksum>.tar.gz
//
// The manifest travels with the tree and is read as untrusted input: a path
// that is absolute or has a ".." element, or a line out of this form,
// refuses the whole manifest, so that nothing it names is ever looked at
// outside the destination.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/validate_hashing.h"
#include "util/error.h"

namespace cmd {

inline constexpr std::string_view kManifestName = "SHA256SUMS";

struct ManifestEntry {
  std::string path;        // relative to the destination, '/'-separated, clean
  std::int64_t size = -1;  // -1 when no size line precedes the digest line
  Sha256Digest digest{};
};

// The entries of manifest text, in the order listed; or the first refused
// line, such as "line 7: the path leads out of the destination: ../x".
// Blank lines and comments are skipped; a digest line without a size line
// (as sha256sum writes them) is taken without a size.
util::Result<std::vector<ManifestEntry>> ParseManifest(std::string_view text);

// The manifest of `destination`: nothing when it has none; the reading error
// ("open <path>: ...") or the refused line ("line 7: ...") otherwise.
util::Result<std::optional<std::vector<ManifestEntry>>> ReadManifest(
    const std::string& destination);

}  // namespace cmd
