#pragma once

// How a get command sets up its download engine: the options of its plain
// GETs, the engine itself, the manifest written at the end, and the batches
// it hands the engine.

#include <memory>
#include <string>

#include "cmd/run/context.h"
#include "cmd/run/settings.h"
#include "getter/downloader.h"
#include "getter/http.h"
#include "getter/progress.h"
#include "getter/reserved_batch.h"

namespace cmd {

// The options of the run's plain GETs (catalogue, Bioconductor manifest and
// configuration): the --outbound-proxy, no time limit, and a new download
// budget of the --limit-rate (none when it is not valid). A run makes them
// once, when its flags have been checked, and hands them to NewDownloader
// too, so that all its transfers share the one budget.
getter::HttpClientOptions PlainHttpOptions(const Settings& s);

// A get command's download engine, made once when its flags have been
// checked: an HTTP client with the options of the run's plain GETs (the
// proxy and the download budget they carry) and a whole-request time limit
// of --timeout minutes (none for 0) and, when caching is on, the size cache
// in the destination. It tells of retries and resumes through the command's
// messages, and the command's report shows its record of the run.
std::shared_ptr<getter::Downloader> NewDownloader(CommandContext& cmd,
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

// A progress-tracked batch of the run's phase `phase` into `destination`
// with the workers, retries, verbose and quiet settings of the command line.
getter::TrackedBatch NewTrackedBatch(const Settings& s, std::string phase, std::string destination,
                                     std::string startMessage, std::string endMessage);

// Reserves `downloads` as a batch that `dl` will run with `batch`'s
// settings (RunBatch), after those reserved before it, so that its transfers
// may start in the slots the batches before it leave free.
getter::ReservedBatch ReserveBatch(const std::shared_ptr<getter::Downloader>& dl,
                                   std::shared_ptr<const getter::DownloadSlice> downloads,
                                   const getter::TrackedBatch& batch);
// Runs the batch of `downloads` with progress: as `reserved` when that was
// reserved (for these downloads, with ReserveBatch; an error when it was
// dropped or has run), else as a batch of its own.
util::Status RunBatch(CommandContext& cmd, const std::shared_ptr<getter::Downloader>& dl,
                      getter::ReservedBatch& reserved, const getter::DownloadSlice& downloads,
                      const getter::TrackedBatch& batch);

}  // namespace cmd
