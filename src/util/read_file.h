#pragma once

#include <string>
#include <string_view>

#include "util/atomic_file.h"
#include "util/error.h"

namespace util {

// The whole content of the file at `path`. Failures are system errors naming
// the path ("open <path>: ..."), so callers can tell a missing file apart.
// The text has room for `spare` more bytes, to be appended without a copy.
Result<std::string> ReadFile(const std::string& path, std::size_t spare = 0);
// The same for a file already open, from its first byte; `path` names it in
// messages.
Result<std::string> ReadFile(const File& file, const std::string& path, std::size_t spare = 0);

// `text` without leading and trailing white space (space, tab, line feed,
// carriage return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view text);

}  // namespace util
