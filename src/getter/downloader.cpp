/*
 * Orders download lists and gives the default reserve-then-run path: Reserve only packs its
 * arguments into a handle, and Run claims that handle and hands them to the engine's own virtual
 * Download.
 */
#include "getter/downloader.h"

#include <algorithm>

#include "getter/reserved_batch.h"

namespace getter {

void SortDownloads(DownloadSlice& downloads) {
  // Entries with the same URL keep their relative order.
  std::stable_sort(downloads.begin(), downloads.end(),
                   [](const Download& a, const Download& b) { return a.URL < b.URL; });
}

ReservedBatch Downloader::Reserve(std::shared_ptr<const DownloadSlice> downloads,
                                  std::string destination, int workers, int retry) {
  if (!downloads) return {};
  return ReservedBatch(
      std::make_shared<Reservation>(std::move(downloads), std::move(destination), workers, retry));
}

util::Status Downloader::Run(ReservedBatch& batch, bool verbose) {
  Reservation* r = batch.Get();
  // The null test must come first, since Take is called through the pointer.
  if (r == nullptr || !r->Take())
    return util::Failf("a batch was run that is not held: {}",
                       r == nullptr ? "never reserved" : "dropped or run before");
  return Download(r->Downloads(), r->Destination(), r->Workers(), r->Retries(), verbose);
}

}  // namespace getter
