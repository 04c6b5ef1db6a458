#pragma once

// Helpers that the download commands share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/context.h"
#include "cranifest/metadata/time.h"
#include "getter/downloader.h"
#include "getter/progress.h"
#include "util/error.h"

namespace cmd {

// The options of the run's plain GETs (catalogue, Bioconductor manifest and
// configuration): the --outbound-proxy, no time limit, and a new download
// budget of the --limit-rate (none when it is not valid). A run makes them
// once, when its flags have been checked, and hands them to newDownloader
// too, so that all its transfers share the one budget.
getter::HttpClientOptions plainHttpOptions(const Settings& s);

// A get command's download engine, made once when its flags have been
// checked: an HTTP client with the options of the run's plain GETs (the
// proxy and the download budget they carry) and a whole-request time limit
// of --timeout minutes (none for 0) and, when caching is on, the size cache
// in the destination. It tells of retries and resumes through the command's
// messages, and the command's report shows its record of the run.
std::shared_ptr<getter::Downloader> newDownloader(CommandContext& cmd,
                                                  const getter::HttpClientOptions& plain);

// Writes the destination's manifest (every file with its size and SHA-256)
// when it goes out of scope, however the run ends (after an interrupt from
// the digests already known), not in a dry run. A manifest that cannot be
// written is removed and the failure noted in the run's report, which
// fails the run. Made right after the engine, so that it runs while the
// run still holds the destination's lock.
class ManifestAtEnd {
 public:
  ManifestAtEnd(CommandContext& cmd, bool enabled) : cmd_(cmd), enabled_(enabled) {}
  ~ManifestAtEnd();
  ManifestAtEnd(const ManifestAtEnd&) = delete;
  ManifestAtEnd& operator=(const ManifestAtEnd&) = delete;

 private:
  CommandContext& cmd_;
  bool enabled_;
};

// What the phases of one get command share, made once when its flags have
// been checked and handed down.
struct GetRun {
  CommandContext& cmd;
  const Settings& s;
  std::string baseURL;  // the service, without a trailing "/"
  std::shared_ptr<getter::Downloader> dl;
};

// A progress-tracked batch of the run's phase `phase` into `destination`
// with the workers, retries, verbose and quiet settings of the command line.
getter::TrackedBatch trackedBatch(const Settings& s, std::string phase, std::string destination,
                                  std::string startMessage, std::string endMessage);

// Names `downloads` as a batch that `dl` will run with `batch`'s settings,
// after those named before it, so that its transfers may start in the slots
// the batches before it leave free.
void aheadOf(const std::shared_ptr<getter::Downloader>& dl,
             std::shared_ptr<const getter::DownloadSlice> downloads,
             const getter::TrackedBatch& batch);

// Whether the files of the package (or binary key) `name` are only probed
// with a HEAD request: never outside test mode; in test mode unless `name`
// begins with one of `prefixes` (the empty prefix matches every name).
bool isHeadRequest(std::string_view name, bool testMode, const std::vector<std::string>& prefixes);

// Writes an entry list the way messages and help texts show lists: the
// entries separated by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& entries);

// The most bytes per second that --limit-rate allows (0: no limit), or an
// error naming the flag and the value.
util::Result<std::int64_t> checkLimitRate(const std::string& text);

// Prints `message` as one line unless quiet mode is on and `force` is off.
void commandOutput(CommandContext& cmd, std::string_view message, bool force = false);

// The first checks of every command: "Please specify the download
// destination using the --destination flag", then "Please specify the
// Vantrel version using the --vntl-version flag".
util::Status checkDestinationAndVersion(const Settings& s);

// The last flag check of every command: a --vntl-version without a single
// digit, such as a word that took the place of the version, fails with
// "invalid value "<value>" for --vntl-version: expected a Vantrel version
// such as 2022.07.2". Any other text is read where the schema is chosen,
// which refuses versions that do not parse or are newer than this program.
util::Status checkVersionValue(const Settings& s);

// Reads the --<which>-snapshot value (YYYY-MM-DD) as midnight UTC; `which` is
// "starting" or "ending". Fails with "Invalid <which> snapshot date, must be
// of the form YYYY-MM-DD error: <the problem>".
util::Result<metadata::Time> parseSnapshotDate(std::string_view which, std::string_view text);

// The two notes printed (unless quiet) when --starting-snapshot is given;
// `validateCommand` is the command that checks the result, such as
// "validate cran".
void warnIncrementalUpdate(CommandContext& cmd, std::string_view validateCommand);

// Names that the sync service hands out (checkpoint ids, checksums, README
// extensions, binary keys, package names and versions) become file names and
// URL parts. Refuses, with an error naming `what` and the name, one that is
// empty, "." or "..", or holds "/", "\", "?", "#", "%" or a control character,
// so that a broken or hostile service cannot choose another URL or place.
util::Status CheckPlainFileName(std::string_view what, std::string_view name);

// A checkpoint index or checkpoint file of the run that does not decode
// (damaged bytes at the right size, or a damaged copy that the service's
// 304 kept) is fetched again once, from `url` into the directory of `path`,
// with a plain GET: neither its size nor its validator is trusted. Then
// it is read again; the caller's error names the file (checkpointError).
// A failed fetch fails with "fetching <path> again, which does not decode:
// <cause>".
util::Status fetchCheckpointAgain(getter::Downloader& dl, const std::string& url,
                                  const std::string& path, int retries);

// `cause`, the failure to read the checkpoint index or checkpoint file at
// `path`, with the path in its words: "decoding checkpoint <path>: ...". A
// failure to open it already names it and is kept as it is.
util::Error checkpointError(const util::Error& cause, const std::string& path);

// Reads the checkpoint index or checkpoint file at `path` with `read`;
// one that does not decode is fetched again from `url` (fetchCheckpointAgain)
// and read once more.
template <class Read>
auto readCheckpointOrFetchAgain(const Read& read, getter::Downloader& dl, const std::string& url,
                                const std::string& path, int retries) -> decltype(read()) {
  auto got = read();
  if (got) return got;
  if (auto st = fetchCheckpointAgain(dl, url, path, retries); !st)
    return std::unexpected(st.error());
  got = read();
  if (!got) return std::unexpected(checkpointError(got.error(), path));
  return got;
}

}  // namespace cmd
