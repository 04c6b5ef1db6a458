#pragma once

// The destination tree's directories and the sync service's URLs of the
// CRAN side. URLs are plain text joins of their parts, base URL first, with
// no escaping; the base URL is expected without trailing "/".

#include <string>
#include <string_view>

#include "util/error.h"

namespace cmd {

// Permission of every directory the program creates.
inline constexpr unsigned kDirPerm = 0700;

// Creates `base` and its sub-directories packages, checkpoints and readme,
// in that order, with missing parents; the first creation error is returned
// as the system gave it.
util::Status EnsureDirectories(const std::string& base);

// Creates D/bindex.
util::Status EnsureBindexDirectory(const std::string& destination);

// B without its trailing "/" characters.
std::string TrimBaseURL(std::string_view baseURL);

// B/S/M.
std::string CreateSchemaURL(std::string_view baseURL, std::string_view schema,
                            std::string_view major);
// B/S/version.txt.
std::string VersionFileURL(std::string_view baseURL, std::string_view schema);
// schemaURL/checkpoints.json.
std::string CheckpointIndexURL(std::string_view schemaURL);
// schemaURL/checkpoints/<id>.json.
std::string CheckpointURL(std::string_view schemaURL, std::string_view id);
// schemaURL/packages/<checksum>.tar.gz.
std::string PackageURL(std::string_view schemaURL, std::string_view checksum);
// schemaURL/readme/<checksum>.<readme>.
std::string ReadmeURL(std::string_view schemaURL, std::string_view checksum,
                      std::string_view readme);
// "bindex/manifest-<r>-<d>.json".
std::string BinaryIndexPath(std::string_view rVersion, std::string_view distro);
// "bin/<r>-<d>/".
std::string BinaryIdentifier(std::string_view rVersion, std::string_view distro);
// ".zip" for "win", ".tar.gz" otherwise.
std::string BinaryExtension(std::string_view distro);
// B/bin/<r>-<d>/<key><ext>.
std::string BinaryURL(std::string_view baseURL, std::string_view rVersion, std::string_view distro,
                      std::string_view key, std::string_view ext);

}  // namespace cmd
