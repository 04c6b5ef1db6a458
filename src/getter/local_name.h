#pragma once

// The name a downloaded file gets: the last element of its URL's path.

#include <string>

#include "util/error.h"

namespace getter {

// The local file name for a URL: the last element of its (decoded) path.
// Fails when the URL does not parse or names no usable file (an empty path,
// ".", ".." or "/", since such a name would point at a directory, or a name
// starting with ".vntl-", which the program keeps for its temporaries).
util::Result<std::string> LocalFileName(const std::string& url);

}  // namespace getter
