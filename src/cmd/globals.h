#pragma once

// Process-wide values that live beside the settings record: the shared
// download engine, the distribution catalogue in use with the function that
// fetches a published one, and the fixed errors of the validate commands.

#include <functional>
#include <memory>
#include <string>

#include "distros/distros.h"
#include "getter/downloader.h"
#include "util/error.h"

namespace cmd {

// The one download engine of the process; empty until getDownloader creates
// it on first use. Execute empties it when a command line starts.
extern std::shared_ptr<getter::Downloader> downloader;

// The catalogue in use: the built-in one (every distribution enabled) from
// start-up on, replaced by the published one when get cran fetches binaries.
extern std::shared_ptr<distros::DistroList> distroList;

// Fetches a published catalogue; replaceable so that the fetch can be
// substituted. Defaults to distros::NewDistroListFromLatestManifest and is
// left alone by Execute.
using GetDistrosFunc =
    std::function<util::Result<std::shared_ptr<distros::DistroList>>(const std::string& url)>;
extern GetDistrosFunc fnGetDistros;

// The fixed errors of the validate commands.
extern const util::Error errInvalid;
extern const util::Error errPkg;
extern const util::Error errReadme;

// Writes an entry list the way messages and help texts show lists: the
// entries separated by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& entries);

}  // namespace cmd
