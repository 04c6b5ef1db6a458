#include "cmd/run/paths.h"

#include <fmt/format.h>

#include "util/fs.h"

namespace cmd {

util::Status ensureDirectories(const std::string& base) {
  for (std::string_view sub : {"", "packages", "checkpoints", "readme"}) {
    std::string dir = sub.empty() ? base : util::JoinPath({base, sub});
    if (auto st = util::MakeDirs(dir, dirPerm); !st) return st;
  }
  return {};
}

util::Status ensureBindexDirectory(const std::string& destination) {
  return util::MakeDirs(util::JoinPath({destination, "bindex"}), dirPerm);
}

std::string trimBaseURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL);
}

std::string createSchemaURL(std::string_view baseURL, std::string_view schema,
                            std::string_view major) {
  return fmt::format("{}/{}/{}", baseURL, schema, major);
}

std::string versionFileURL(std::string_view baseURL, std::string_view schema) {
  return fmt::format("{}/{}/version.txt", baseURL, schema);
}

std::string checkpointIndexURL(std::string_view schemaURL) {
  return fmt::format("{}/checkpoints.json", schemaURL);
}

std::string checkpointURL(std::string_view schemaURL, std::string_view id) {
  return fmt::format("{}/checkpoints/{}.json", schemaURL, id);
}

std::string packageURL(std::string_view schemaURL, std::string_view checksum) {
  return fmt::format("{}/packages/{}.tar.gz", schemaURL, checksum);
}

std::string readmeURL(std::string_view schemaURL, std::string_view checksum,
                      std::string_view readme) {
  return fmt::format("{}/readme/{}.{}", schemaURL, checksum, readme);
}

std::string binaryIndexPath(std::string_view rVersion, std::string_view distro) {
  return fmt::format("bindex/manifest-{}-{}.json", rVersion, distro);
}

std::string binaryIdentifier(std::string_view rVersion, std::string_view distro) {
  return fmt::format("bin/{}-{}/", rVersion, distro);
}

std::string binaryExtension(std::string_view distro) {
  return distro == "win" ? ".zip" : ".tar.gz";
}

std::string binaryURL(std::string_view baseURL, std::string_view rVersion, std::string_view distro,
                      std::string_view key, std::string_view ext) {
  return fmt::format("{}/{}{}{}", baseURL, binaryIdentifier(rVersion, distro), key, ext);
}

}  // namespace cmd
