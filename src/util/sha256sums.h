#pragma once

// The checksum list of a destination, SHA256SUMS: its name, and the file
// names in its lines, written and read as GNU sha256sum does: a name holding a backslash, a line
// feed or a carriage return is written with "\\", "\n" and "\r" in their place, and its line then
// starts with a backslash (before the digest), so that every name fits on one line and `sha256sum
// -c` reads it back.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The checksum list in a destination's root: every file of the mirror with
// its size and SHA-256, in the form `sha256sum -c` reads. Every get run
// writes it; the validate commands read it.
inline constexpr std::string_view kManifestFileName = "SHA256SUMS";

// Whether `name` has to be escaped on its line.
bool ChecksumNameNeedsEscape(std::string_view name);

// `name` as written on an escaped line.
std::string EscapeChecksumName(std::string_view name);

// The name that `text`, the name part of an escaped line, stands for;
// nothing when it holds a backslash that starts none of the three escapes.
std::optional<std::string> UnescapeChecksumName(std::string_view text);

}  // namespace util
