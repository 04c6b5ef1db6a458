/*
 * Maps a product version to its CRAN schema generation and reads the major version kept in a
 * directory. Both functions hand a parse or read error on to the caller unchanged.
 */
#include "cmd/run/schema.h"

#include "manifest/bioc_version.h"
#include "util/read_file.h"
#include "util/version.h"

namespace cmd {

util::Result<std::string> CranifestVersion(std::string_view vntlVersion) {
  auto given = manifest::ParseProductVersion(vntlVersion);
  if (!given) return std::unexpected(given.error());
  // The bounds are exclusive: 0.4.0 itself gives "v2", 1.0.5 still "v2", and 1.0.6 "v3".
  if (util::CompareVersions(*given, util::NewVersion(0, 4, 0)) < 0) return std::string("v1");
  if (util::CompareVersions(*given, util::NewVersion(1, 0, 6)) < 0) return std::string("v2");
  return std::string("v3");
}

util::Result<std::string> ReadMajorVersion(const std::string& dir) {
  auto content = util::ReadFile(dir + "/version.txt");
  if (!content) return std::unexpected(content.error());
  return std::string(util::TrimSpace(*content));
}

}  // namespace cmd
