/*
 * Creates the destination's directories and builds the service's URLs and the index path by
 * joining text. CreateSchemaURL gives the prefix that the checkpoint, package and README functions
 * extend, while VersionFileURL and BinaryURL start from the base URL. No part is checked here.
 */
#include "cmd/run/paths.h"

#include <fmt/format.h>

#include "util/fs.h"

namespace cmd {

util::Status EnsureDirectories(const std::string& base) {
  // The empty entry stands for base itself, which is therefore made before its sub-directories.
  for (std::string_view sub : {"", "packages", "checkpoints", "readme"}) {
    std::string dir = sub.empty() ? base : util::JoinPath({base, sub});
    // Directories made before a failure are left in place.
    if (auto st = util::MakeDirs(dir, kDirPerm); !st) return st;
  }
  return {};
}

util::Status EnsureBindexDirectory(const std::string& destination) {
  return util::MakeDirs(util::JoinPath({destination, "bindex"}), kDirPerm);
}

// "x//" becomes "x", and text made only of slashes becomes empty. A slash left at the end would be
// doubled by the joins below.
std::string TrimBaseURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL);
}

std::string CreateSchemaURL(std::string_view baseURL, std::string_view schema,
                            std::string_view major) {
  return fmt::format("{}/{}/{}", baseURL, schema, major);
}

std::string VersionFileURL(std::string_view baseURL, std::string_view schema) {
  return fmt::format("{}/{}/version.txt", baseURL, schema);
}

std::string CheckpointIndexURL(std::string_view schemaURL) {
  return fmt::format("{}/checkpoints.json", schemaURL);
}

std::string CheckpointURL(std::string_view schemaURL, std::string_view id) {
  return fmt::format("{}/checkpoints/{}.json", schemaURL, id);
}

std::string PackageURL(std::string_view schemaURL, std::string_view checksum) {
  return fmt::format("{}/packages/{}.tar.gz", schemaURL, checksum);
}

std::string ReadmeURL(std::string_view schemaURL, std::string_view checksum,
                      std::string_view readme) {
  return fmt::format("{}/readme/{}.{}", schemaURL, checksum, readme);
}

// The path is relative to the destination, inside the directory that EnsureBindexDirectory
// creates.
std::string BinaryIndexPath(std::string_view rVersion, std::string_view distro) {
  return fmt::format("bindex/manifest-{}-{}.json", rVersion, distro);
}

std::string BinaryIdentifier(std::string_view rVersion, std::string_view distro) {
  return fmt::format("bin/{}-{}/", rVersion, distro);
}

std::string BinaryExtension(std::string_view distro) {
  return distro == "win" ? ".zip" : ".tar.gz";
}

std::string BinaryURL(std::string_view baseURL, std::string_view rVersion, std::string_view distro,
                      std::string_view key, std::string_view ext) {
  // BinaryIdentifier already ends in "/" and ext brings its own dot, so neither is added here:
  // "4.2", "win", "k" and ".zip" give bin/4.2-win/k.zip below the base.
  return fmt::format("{}/{}{}{}", baseURL, BinaryIdentifier(rVersion, distro), key, ext);
}

}  // namespace cmd
