#pragma once

// The checks of flag values that several commands share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/settings.h"
#include "cranifest/metadata/time.h"
#include "util/error.h"

namespace cmd {

// The first checks of every command: "Please specify the download
// destination using the --destination flag", then "Please specify the
// Vantrel version using the --vntl-version flag".
util::Status CheckDestinationAndVersion(const Settings& s);

// The last flag check of every command: a --vntl-version without a single
// digit, such as a word that took the place of the version, fails with
// "invalid value "<value>" for --vntl-version: expected a Vantrel version
// such as 2022.07.2". Any other text is read where the schema is chosen,
// which refuses versions that do not parse or are newer than this program.
util::Status CheckVersionValue(const Settings& s);

// The most bytes per second that --limit-rate allows (0: no limit), or an
// error naming the flag and the value.
util::Result<std::int64_t> CheckLimitRate(const std::string& text);

// Reads the --<which>-snapshot value (YYYY-MM-DD) as midnight UTC; `which` is
// "starting" or "ending". Fails with "Invalid <which> snapshot date, must be
// of the form YYYY-MM-DD error: <the problem>".
util::Result<metadata::Time> ParseSnapshotDate(std::string_view which, std::string_view text);

// Whether the files of the package (or binary key) `name` are only probed
// with a HEAD request: never outside test mode; in test mode unless `name`
// begins with one of `prefixes` (the empty prefix matches every name).
bool IsHeadRequest(std::string_view name, bool testMode, const std::vector<std::string>& prefixes);

}  // namespace cmd
