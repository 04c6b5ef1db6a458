// The snapshot phase of get cran: checkpoint index, range, checkpoint files,
// and the package and README lists they lead to.

#include <fmt/format.h>

#include "cmd/common.h"
#include "cmd/get_cran.h"
#include "cmd/paths.h"
#include "cmd/progress.h"
#include "getter/progress.h"
#include "util/fs.h"

namespace cmd {

util::Result<SnapshotPhase> downloadSnapshots(const GetRun& run, const std::string& schemaURL,
                                              const std::string& versionDir,
                                              const std::optional<SnapshotDate>& start,
                                              const std::optional<SnapshotDate>& end,
                                              const std::function<void()>& beforeCheckpoints) {
  const Settings& s = run.s;
  CommandContext& cmd = run.cmd;
  const auto& dl = run.dl;

  // The index changes in place (a rolling window of snapshots keeps its
  // size), so it is fetched on every run.
  if (auto st = dl->Download({{checkpointIndexURL(schemaURL), false, true}}, versionDir,
                             s.workerCount, s.retries, false);
      !st) {
    return std::unexpected(st.error());
  }
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir, "checkpoints.json"}));
  if (!index) return std::unexpected(index.error());

  auto entries = narrowSnapshotRange(std::move(index->Checkpoints), start, end);
  if (!entries) return std::unexpected(entries.error());
  entries->shrink_to_fit();  // the range may be a small part of a long index
  SnapshotPhase phase;
  if (entries->empty()) {
    commandOutput(cmd, "No snapshots found");
    phase.stop = true;
    return phase;
  }

  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  auto checkpoints = checkpointDownloads(*entries, schemaURL, checkpointsDir);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  commandOutput(cmd, fmt::format("Downloading snapshots starting on {} and ending on {}",
                                 entries->front().To.Date(), entries->back().To.Date()));

  // The display follows --verbose; the batch itself prints nothing either way.
  auto batch = trackedBatch(run.s, "checkpoints", checkpointsDir, "", "Snapshot downloads complete");
  if (beforeCheckpoints) beforeCheckpoints();
  if (auto st = getter::TrackedDownload(cmd, dl, progressBar, checkpoints->cpURLs, batch); !st) {
    return std::unexpected(st.error());
  }

  // One checkpoint file in memory at a time, and none of its records; only
  // the parts of the URLs are kept.
  DownloadSets sets(schemaURL, s.testMode, s.testModeDownloadPrefixes);
  for (const auto& [file, path] : checkpoints->cpFiles) {
    if (auto st = checkInterrupt(); !st) return std::unexpected(st.error());
    if (auto st = sets.AddFile(path); !st) return std::unexpected(st.error());
  }

  commandOutput(cmd, countLine(sets.ReadmeCount(), sets.PackageCount()), true);
  // A dry run needs them too: its summary says what they hold.
  phase.readmes = sets.Readmes();
  phase.packages = sets.Packages();
  return phase;
}

}  // namespace cmd
