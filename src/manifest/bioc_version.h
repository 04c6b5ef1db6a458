#pragma once

// Which Bioconductor schema directory serves a given product version.

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/version.h"

namespace manifest {

// The product version a user named, parsed; versions newer than this program
// are refused ("Specified --vntl-version of ... is newer than this utility").
util::Result<util::Version> ParseProductVersion(std::string_view vntlVersion);

// "v3" for the product versions 1.2.0 and 1.2.2, "v4" for every other version
// from 1.2.0 on. Versions older than 1.2.0, newer than this program, or that
// do not parse are refused.
util::Result<std::string> BiocVersion(std::string_view vntlVersion);

}  // namespace manifest
