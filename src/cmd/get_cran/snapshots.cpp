// The snapshot phase of get cran: checkpoint index, range, checkpoint files,
// and the package and README lists they lead to.

#include <fmt/format.h>

#include "cmd/get_cran/get_cran.h"
#include "cmd/get_cran/last_run_plan.h"
#include "cmd/run/checkpoint_again.h"
#include "cmd/run/engine.h"
#include "cmd/run/messages.h"
#include "cmd/run/paths.h"
#include "cmd/run/progress.h"
#include "getter/progress.h"
#include "util/fs.h"

namespace cmd {

util::Result<SnapshotPhase> DownloadSnapshots(const GetRun& run, const std::string& schemaURL,
                                              const std::string& versionDir,
                                              const std::optional<SnapshotDate>& start,
                                              const std::optional<SnapshotDate>& end,
                                              LastRunPlan& lastRun,
                                              const std::function<void()>& reserveDistros) {
  const Settings& s = run.s;
  CommandContext& cmd = run.cmd;
  const auto& dl = run.dl;

  // The index changes in place (a rolling window of snapshots keeps its
  // size), so it is fetched on every run.
  auto indexReserved = lastRun.TakeIndex(versionDir);
  auto indexFetched = indexReserved.Get() != nullptr
                          ? dl->Run(indexReserved, false)
                          : dl->Download({{CheckpointIndexURL(schemaURL), false, true}}, versionDir,
                                         s.workerCount, s.retries, false);
  if (!indexFetched) return std::unexpected(indexFetched.error());
  const std::string indexPath = util::JoinPath({versionDir, "checkpoints.json"});
  auto index =
      ReadCheckpointOrFetchAgain([&] { return metadata::ReadCheckpointIndexFile(indexPath); }, *dl,
                                 CheckpointIndexURL(schemaURL), indexPath, s.retries);
  if (!index) return std::unexpected(index.error());

  auto entries = NarrowSnapshotRange(std::move(index->Checkpoints), start, end);
  if (!entries) return std::unexpected(entries.error());
  entries->shrink_to_fit();  // the range may be a small part of a long index
  SnapshotPhase phase;
  if (entries->empty()) {
    lastRun.Drop();
    CommandOutput(cmd, "No snapshots found");
    phase.stop = true;
    return phase;
  }

  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  auto checkpoints = CheckpointDownloadsOf(*entries, schemaURL, checkpointsDir);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  CommandOutput(cmd, fmt::format("Downloading snapshots starting on {} and ending on {}",
                                 entries->front().To.Date(), entries->back().To.Date()));

  // The display follows --verbose; the batch itself prints nothing either way.
  auto batch =
      NewTrackedBatch(run.s, "checkpoints", checkpointsDir, "", "Snapshot downloads complete");
  auto cpReserved = lastRun.TakeCheckpoints(checkpoints->cpURLs);
  if (cpReserved.Get() == nullptr) reserveDistros();
  if (auto st = RunBatch(cmd, dl, cpReserved, checkpoints->cpURLs, batch); !st)
    return std::unexpected(st.error());
  cpReserved = {};

  if (auto lists = lastRun.TakeLists()) {
    // The checkpoint files are the ones the lists were read from.
    phase.readmes = std::move(lists->lists.readmes);
    phase.packages = std::move(lists->lists.packages);
    phase.readmesReserved = std::move(lists->readmes);
    phase.packagesReserved = std::move(lists->packages);
  } else {
    std::vector<std::string> paths;
    for (const auto& [file, path] : checkpoints->cpFiles) paths.push_back(path);
    // A checkpoint file that does not decode is fetched again once.
    auto fetchAgain = [&](const std::string& path) {
      std::string_view id = std::string_view(path).substr(path.rfind('/') + 1);
      id.remove_suffix(std::string_view(".json").size());
      return FetchCheckpointAgain(*dl, CheckpointURL(schemaURL, id), path, s.retries);
    };
    auto read = ReadDownloadLists(paths, schemaURL, s, {}, fetchAgain);
    if (!read) return std::unexpected(read.error());
    phase.readmes = std::move(read->readmes);
    phase.packages = std::move(read->packages);
  }
  // A dry run keeps the lists too: its summary says what they hold.
  CommandOutput(cmd, CountLine(phase.readmes->size(), phase.packages->size()), true);
  return phase;
}

}  // namespace cmd
