/*
 * Defines the shared objects of the process; both pointers start empty, while fnGetDistros can be
 * called without being set first.
 */
#include "cmd/globals.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cmd {

std::shared_ptr<getter::Downloader> downloader;

std::shared_ptr<distros::DistroList> distroList;

GetDistrosFunc fnGetDistros = distros::NewDistroListFromLatestManifest;

// recordError in root.cpp recognises these three with Is to choose the problem kind, so failures
// must carry them.
const util::Error errInvalid = util::Error::Sentinel(
    "specified destination does not contain all necessary snapshots or directories for VNTL; use "
    "the '-v' flag for more details");
const util::Error errPkg = util::Error::Sentinel(
    "specified destination does not contain all R packages for VNTL; use the '-v' flag for more "
    "details");
const util::Error errReadme = util::Error::Sentinel(
    "specified destination does not contain all R package READMEs for VNTL; use the '-v' flag for "
    "more details");

// Entries "a" and "b" give "[a b]"; an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& entries) {
  return fmt::format("[{}]", fmt::join(entries, " "));
}

}  // namespace cmd
