#pragma once

// Whether a path exists, telling "not there" apart from a failed lookup.

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "util/error.h"

namespace util {

struct FileExistsResult {
  bool exists = false;
  // Set only when the lookup failed for a reason other than absence (a denied
  // permission, for one); `exists` is then false.
  std::optional<Error> error;
};

// Looks `path` up and answers: found (true), not there (false, no error), or
// the lookup's failure (false and the system error, as "stat <path>: ...").
FileExistsResult FileExists(const std::string& path);

// The lookup behind FileExists: an empty error code when the path was found,
// otherwise the reason. The default follows symbolic links (the platform's
// file-status call).
using FileLookup = std::function<std::error_code(const std::string& path)>;

// Puts `lookup` in place of the current lookup and returns the one it
// replaces, so that tests can simulate failures and restore the default.
FileLookup ReplaceFileLookup(FileLookup lookup);

}  // namespace util
