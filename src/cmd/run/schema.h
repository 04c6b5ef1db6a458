#pragma once

// Which CRAN schema generation and major version a run reads and writes.

#include <string>
#include <string_view>

#include "util/error.h"

namespace cmd {

// The CRAN schema version for a product version: "v1" before 0.4.0, "v2"
// before 1.0.6, "v3" from then on. Versions newer than this program, and
// versions that do not parse, are refused.
util::Result<std::string> CranifestVersion(std::string_view vntlVersion);

// The content of `dir`/version.txt without surrounding white space.
util::Result<std::string> ReadMajorVersion(const std::string& dir);

}  // namespace cmd
