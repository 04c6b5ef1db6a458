#include "cmd/run/engine.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>

#include "cmd/run/flags.h"
#include "cmd/run/progress.h"
#include "getter/cached_downloader.h"
#include "getter/rate_limit.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/sha256sums.h"

namespace cmd {

namespace {

// Whether get runs hash what they fetch and write SHA256SUMS. Only the
// benchmark build that times what the manifest costs turns it off
// (VNTL_MANIFEST=OFF in CMake defines VNTL_NO_MANIFEST for this file).
#ifdef VNTL_NO_MANIFEST
constexpr bool kWriteManifest = false;
#else
constexpr bool kWriteManifest = true;
#endif

}  // namespace

getter::HttpClientOptions PlainHttpOptions(const Settings& s) {
  return {.proxy = s.proxyURL, .rate = getter::RateLimit(CheckLimitRate(s.limitRate).value_or(0))};
}

std::shared_ptr<getter::Downloader> NewDownloader(CommandContext& cmd,
                                                  const getter::HttpClientOptions& plain) {
  const Settings& s = cmd.Settings();
  getter::HttpClientOptions options = plain;
  options.timeout = std::chrono::minutes(s.timeout > 0 ? s.timeout : 0);
  auto engine = getter::NewCachedDownloader(getter::NewHttpClient(std::move(options)));
  // The record of hashed files is kept whatever --cache says: it spares
  // the manifest reading the unchanged mirror again.
  engine->SetRecordDir(s.destination);
  if (s.useCaching) engine->SetCacheDir(s.destination);
  engine->SetNotes([&cmd](std::string_view line) { cmd.Println(line); }, s.verboseMode,
                   s.quietMode);
  if (kWriteManifest) {
    engine->SetHashEverything(true);
    engine->SetReadEveryArchive(s.verifyChecksums && s.verifyAll);
  }
  cmd.SetEngine(engine);
  return engine;
}

ManifestAtEnd::~ManifestAtEnd() {
  const auto& engine = cmd_.Engine();
  if (!kWriteManifest || !enabled_ || !engine) return;
  const std::string& dest = cmd_.Settings().destination;
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto written = engine->WriteManifest(dest);
  // Stopped while it read files for it: written again from what is known.
  if (!written && util::InterruptSignal() != 0) written = engine->WriteManifest(dest);
  if (written) {
    if (*written > 0)
      cmd_.Println(
          fmt::format("The manifest {} leaves out {} files not hashed before the run was "
                      "stopped; the next get run lists them",
                      util::kManifestFileName, *written));
    return;
  }
  // No manifest that disagrees with the tree stays behind: the run fails
  // without one.
  std::string message = fmt::format("could not write the manifest {}: {}", util::kManifestFileName,
                                    written.error().Message());
  const std::string path = util::JoinPath({dest, util::kManifestFileName});
  if (auto removed = util::RemoveFile(path); removed || removed.error().IsNotExist()) {
    message += "; the outdated one was removed";
  } else {
    message += "; the outdated one could not be removed either: " + removed.error().Message();
  }
  cmd_.Report().manifestError = std::move(message);
}

getter::TrackedBatch NewTrackedBatch(const Settings& s, std::string phase, std::string destination,
                                     std::string startMessage, std::string endMessage) {
  return {.destination = std::move(destination),
          .phase = std::move(phase),
          .workers = s.workerCount,
          .retries = s.retries,
          .verbose = s.verboseMode,
          .quiet = s.quietMode,
          .startMessage = std::move(startMessage),
          .endMessage = std::move(endMessage)};
}

getter::ReservedBatch ReserveBatch(const std::shared_ptr<getter::Downloader>& dl,
                                   std::shared_ptr<const getter::DownloadSlice> downloads,
                                   const getter::TrackedBatch& batch) {
  return dl->Reserve(std::move(downloads), batch.destination, batch.workers, batch.retries);
}

util::Status RunBatch(CommandContext& cmd, const std::shared_ptr<getter::Downloader>& dl,
                      getter::ReservedBatch& reserved, const getter::DownloadSlice& downloads,
                      const getter::TrackedBatch& batch) {
  // A batch that was reserved runs as reserved (the engine refuses one
  // dropped or run already); one never reserved runs now.
  if (reserved.Get() != nullptr)
    return getter::TrackedDownload(cmd, dl, ProgressBar, reserved, batch);
  return getter::TrackedDownload(cmd, dl, ProgressBar, downloads, batch);
}

}  // namespace cmd
