#pragma once

// File names in the lines of a checksum list, written and read as GNU
// sha256sum does: a name holding a backslash, a line feed or a carriage
// return is written with "\\", "\n" and "\r" in their place, and its line
// then starts with a backslash (before the digest), so that every name fits
// on one line and `sha256sum -c` reads it back.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Whether `name` has to be escaped on its line.
bool ChecksumNameNeedsEscape(std::string_view name);

// `name` as written on an escaped line.
std::string EscapeChecksumName(std::string_view name);

// The name that `text`, the name part of an escaped line, stands for;
// nothing when it holds a backslash that starts none of the three escapes.
std::optional<std::string> UnescapeChecksumName(std::string_view text);

}  // namespace util
