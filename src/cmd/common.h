#pragma once

// Helpers that the download commands share.

#include <memory>
#include <string>
#include <string_view>

#include "cmd/context.h"
#include "cranifest/metadata/time.h"
#include "getter/downloader.h"
#include "util/error.h"

namespace cmd {

// The process's download engine, created on first use: an HTTP client whose
// whole-request time limit is `timeout` minutes (none for 0 or less) and, when
// caching is on, the size cache in the current destination.
std::shared_ptr<getter::Downloader> getDownloader();

// The most bytes per second that --limit-rate allows (0: no limit), or an
// error naming the flag and the value.
util::Result<std::int64_t> checkLimitRate(const std::string& text);

// Prints `message` as one line unless quiet mode is on and `force` is off.
void commandOutput(CommandContext& cmd, std::string_view message, bool force = false);

// Reads a YYYY-MM-DD flag value as midnight UTC; the error describes the
// problem.
util::Result<metadata::Time> parseSnapshotDate(std::string_view text);

// Names that the sync service hands out (checkpoint ids, checksums, README
// extensions, binary keys, package names and versions) become file names and
// URL parts. Refuses, with an error naming `what` and the name, one that is
// empty, "." or "..", or holds "/", "\", "?", "#", "%" or a control character,
// so that a broken or hostile service cannot choose another URL or place.
util::Status CheckPlainFileName(std::string_view what, std::string_view name);

}  // namespace cmd
