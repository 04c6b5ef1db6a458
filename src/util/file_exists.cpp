/*
 * Checks whether a path exists through a replaceable lookup that defaults to stat. A missing path
 * is a plain false, while other failures add an error.
 */
#include "util/file_exists.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace util {

namespace {

std::error_code StatLookup(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

FileLookup& CurrentLookup() {
  static FileLookup lookup = StatLookup;
  return lookup;
}

}  // namespace

FileExistsResult FileExists(const std::string& path) {
  const FileLookup& lookup = CurrentLookup();
  // An empty lookup falls back to stat.
  const std::error_code code = lookup ? lookup(path) : StatLookup(path);
  if (!code) return {true, std::nullopt};
  if (code == std::errc::no_such_file_or_directory) return {false, std::nullopt};
  return {false, Error::System("stat", path, code)};
}

FileLookup ReplaceFileLookup(FileLookup lookup) {
  // Returns the previous lookup so that the caller can put it back.
  return std::exchange(CurrentLookup(), std::move(lookup));
}

}  // namespace util
