#pragma once

// The URL of the supported-systems catalogue below a sync-service base URL.

#include <string>

#include "util/error.h"

namespace config {

// The base URL with its path extended by "distros", `version` and
// "distros.json" (a slash path join: empty elements dropped, repeated
// slashes collapsed, "." and ".." resolved). Scheme, host, port, query and
// fragment are kept. A base URL that does not parse is an error.
util::Result<std::string> GetDistrosURL(const std::string& baseURL, const std::string& version);

}  // namespace config
