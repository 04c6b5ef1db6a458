/*
 * Formats a system description and compares its identifying fields.
 */
#include "sysreqs/system.h"

#include <fmt/format.h>

namespace sysreqs {

std::string System::String() const {
  // Each optional part brings its own underscore, so with neither set the text ends at the
  // release, as in "linux-centos-7".
  std::string arch = Architecture.empty() ? "" : "_" + Architecture;
  std::string rver = RVersion.Set ? "_" + RVersion.String() : "";
  return fmt::format("{}-{}-{}{}{}", OS, Distribution, Release, arch, rver);
}

bool System::IsEmpty() const { return OS.empty() || Distribution.empty() || Release.empty(); }

bool System::Equals(const System& other) const {
  return OS == other.OS && Distribution == other.Distribution && Release == other.Release &&
         Architecture == other.Architecture;
}

}  // namespace sysreqs
