#pragma once

#include <string_view>

#include "util/error.h"

namespace cmd {

// Names that the sync service hands out (checkpoint ids, checksums, README
// extensions, binary keys, package names and versions) become file names and
// URL parts. Refuses, with an error naming `what` and the name, one that is
// empty, "." or "..", or holds "/", "\", "?", "#", "%" or a control character,
// so that a broken or hostile service cannot choose another URL or place.
util::Status CheckPlainFileName(std::string_view what, std::string_view name);

}  // namespace cmd
