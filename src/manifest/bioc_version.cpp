/*
 * Checks a requested product version against this program's own and maps it to a Bioconductor
 * version string. BiocVersion goes through ParseProductVersion first, so text that does not parse
 * and versions newer than the program fail before the mapping is reached.
 */
#include "manifest/bioc_version.h"

#include "project/project.h"

namespace manifest {

util::Result<util::Version> ParseProductVersion(std::string_view vntlVersion) {
  auto given = util::ParseNewVersion(vntlVersion);
  if (!given) return std::unexpected(given.error());
  auto own = util::ParseNewVersion(project::Version());
  if (!own) return std::unexpected(own.error());
  // A version equal to the program's own is accepted.
  if (util::CompareVersions(*given, *own) == 1) {
    return util::Failf(
        "Specified --vntl-version of {} is newer than this utility. Please use the version bundled "
        "with "
        "Vantrel version {}.",
        vntlVersion, project::Version());
  }
  return *given;
}

util::Result<std::string> BiocVersion(std::string_view vntlVersion) {
  auto given = ParseProductVersion(vntlVersion);
  if (!given) return std::unexpected(given.error());
  const util::Version first = util::NewVersion(1, 2, 0);
  // An older version, 1.1.9 for example, is an error and gets no default.
  if (util::CompareVersions(*given, first) < 0) {
    return util::Fail("Bioconductor support not added until VNTL v1.2.0");
  }
  if (util::CompareVersions(*given, first) == 0 ||
      util::CompareVersions(*given, util::NewVersion(1, 2, 2)) == 0) {
    return std::string("v3");
  }
  return std::string("v4");
}

}  // namespace manifest
