#pragma once

// What the Bioconductor configuration tells about the current release and
// development versions.

#include <string>

#include "util/error.h"

namespace metadata {

struct BiocConfig {
  std::string ReleaseVersion;  // such as "3.15"
  std::string DevelVersion;    // such as "3.16"
};

// Marks a configuration that could not be parsed.
extern const util::Error ErrParseConfig;

}  // namespace metadata
