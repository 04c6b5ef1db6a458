#pragma once

// A SHA-256 digest as bytes, and its text form: the checksums the sync
// service hands out and SHA256SUMS lists are 64 hexadecimal digits.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace cmd {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest written as exactly 64 hexadecimal digits, in either case;
// nothing for any other text.
std::optional<Sha256Digest> ParseSha256(std::string_view text);

// Lower-case hexadecimal text of a digest.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace cmd
