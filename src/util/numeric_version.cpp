/*
 * Binds the fields of NumericVersion to ParseVersionFields for reading and VersionJson for
 * writing.
 */
#include "util/numeric_version.h"

#include "util/version_numbers.h"

namespace util {

Status NumericVersion::Parse() {
  return ParseVersionFields(Raw, ".-", Parts, {&Major, &Minor, &Patch, &Rev});
}

Result<std::string> NumericVersion::MarshalJSON() const { return VersionJson(Raw, Set); }

}  // namespace util
