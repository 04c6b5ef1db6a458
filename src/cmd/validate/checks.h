#pragma once

// Checks that both validate commands share.

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/run/context.h"
#include "util/error.h"

namespace cmd {

// The fixed errors of the validate commands.
extern const util::Error errInvalid;
extern const util::Error errPkg;
extern const util::Error errReadme;
// Files that are there but do not hold what they should: a digest other than
// SHA256SUMS lists, or a file that cannot be read or decoded.
extern const util::Error errDamaged;
// Files reached through symbolic links, which were not followed.
extern const util::Error errLinks;
// Files differ from SHA256SUMS because they changed after it was written.
extern const util::Error errChanged;

// The status of `path` (following symbolic links): success, or the system's
// error, whose IsNotExist tells a missing path. On success `size`, when
// given, receives the size the file system reports.
util::Status StatPath(const std::string& path, std::int64_t* size = nullptr);

// `baseDir` (relative to `dest`) and its packages, checkpoints and readme
// sub-directories exist; otherwise "could not find directory at destination:
// <relative path>" (the path also into `missing`, when given), or the status
// query's own failure.
util::Status ValidateDirectories(const std::string& dest, const std::string& baseDir,
                                 std::string* missing = nullptr);

// `distrosDir` exists and holds a distros.json that parses as JSON.
util::Status ValidateDistros(const std::string& distrosDir);
// The file `path` reads and parses as JSON; otherwise the reading error or
// "decoding <path>: <decoder's message>".
util::Status CheckJsonFile(const std::string& path);

// Prints the message that names a missing directory, or the failure's own
// message, and returns errInvalid: the common ending of the distros check.
util::Error ReportDistrosFailure(CommandContext& cmd, const std::string& distrosDir,
                                 const util::Error& failure);

}  // namespace cmd
