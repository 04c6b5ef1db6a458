// The binary phase of get cran: one binary index per R version and
// distribution, then the binaries they list.

#include <fmt/format.h>

#include <map>

#include "cmd/get_cran/get_cran.h"
#include "cmd/run/engine.h"
#include "cmd/run/paths.h"
#include "cmd/run/progress.h"
#include "getter/progress.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/read_file.h"

namespace cmd {

namespace {

// One binary index into D/bindex.
util::Status downloadBindex(const GetRun& run, const std::string& destination,
                            const std::string& indexPath, const std::string& rVersion,
                            const std::string& distro) {
  const std::string dir = util::JoinPath({destination, "bindex"});
  if (auto st = util::MakeDirs(dir, kDirPerm); !st) return st;
  auto batch = NewTrackedBatch(
      run.s, "binary indexes", dir,
      fmt::format("Downloading binary index for R version {} and distribution {}.", rVersion,
                  distro),
      fmt::format("\nBinary index downloads complete for R version {} and distribution {}.\n",
                  rVersion, distro));
  // An index changes in place.
  getter::DownloadSlice downloads = {{fmt::format("{}/{}", run.baseURL, indexPath), false, true}};
  return getter::TrackedDownload(run.cmd, run.dl, ProgressBar, downloads, batch);
}

// The binaries of one pair, to go into D/<identifier>.
struct PairBatch {
  std::shared_ptr<const getter::DownloadSlice> downloads;
  getter::TrackedBatch batch;
  getter::ReservedBatch reserved = {};  // once reserved with the engine
};

util::Result<PairBatch> binaryBatch(const GetRun& run, const std::string& destination,
                                    const std::string& identifier, const std::string& rVersion,
                                    const std::string& distro, const std::string& extension,
                                    const std::vector<std::string>& keys) {
  const Settings& s = run.s;
  const std::string dir = util::JoinPath({destination, identifier});
  if (auto st = util::MakeDirs(dir, kDirPerm); !st) return std::unexpected(st.error());
  auto downloads = BinaryDownloads(run.baseURL, rVersion, distro, extension, keys, s.testMode,
                                   s.testModeDownloadPrefixes);
  if (!downloads) return std::unexpected(downloads.error());
  return PairBatch{
      std::make_shared<const getter::DownloadSlice>(std::move(*downloads)),
      NewTrackedBatch(run.s, "binaries", dir,
                      fmt::format("Downloading binary files for R version {} and distribution {}.",
                                  rVersion, distro),
                      fmt::format("Binary downloads complete for R version {} and distribution {}.",
                                  rVersion, distro))};
}

// Binary index keys by pair identifier ("bin/<r>-<d>/").
using BinaryKeys = std::map<std::string, std::vector<std::string>>;

// Fetches every pair's binary index into D/bindex and reads its keys, pair
// by pair, before any binary is asked for.
util::Result<BinaryKeys> readBinaryIndexes(const GetRun& run, const std::string& destination,
                                           const std::vector<std::string>& distros) {
  BinaryKeys keyMap;
  for (const auto& r : run.s.rVersions) {
    for (const auto& d : distros) {
      if (auto st = util::CheckInterrupt(); !st) return std::unexpected(st.error());
      const std::string identifier = BinaryIdentifier(r, d);
      const std::string indexPath = BinaryIndexPath(r, d);
      if (auto st = downloadBindex(run, destination, indexPath, r, d); !st)
        return std::unexpected(st.error());
      auto json = util::ReadFile(util::JoinPath({destination, indexPath}));
      if (!json) return std::unexpected(json.error());
      auto keys = DecodeBinaryIndex(*json);
      if (!keys) return std::unexpected(keys.error());
      keyMap[identifier] = std::move(*keys);
    }
  }
  return keyMap;
}

// A dry run's plan of the binaries: what a real run would fetch, against
// what the destination holds, added to the run's report as one phase.
util::Status planBinaries(const GetRun& run, const std::vector<std::string>& distros,
                          const BinaryKeys& keyMap) {
  const Settings& s = run.s;
  PlannedPhase binaries{.name = "binaries"};
  for (const auto& r : s.rVersions) {
    for (const auto& d : distros) {
      const std::string identifier = BinaryIdentifier(r, d);
      auto downloads = BinaryDownloads(run.baseURL, r, d, BinaryExtension(d), keyMap.at(identifier),
                                       s.testMode, s.testModeDownloadPrefixes);
      if (!downloads) return std::unexpected(downloads.error());
      const PlannedPhase pair =
          PlanPhase("binaries", *downloads, util::JoinPath({s.destination, identifier}));
      binaries.files += pair.files;
      binaries.bytes += pair.bytes;
      binaries.present += pair.present;
      binaries.fetch += pair.fetch;
      binaries.fetchBytes += pair.fetchBytes;
    }
  }
  run.cmd.Report().plan.push_back(binaries);
  return {};
}

// Reserves every pair's batch with the engine, in order, then runs them in
// the same order, so that each pair's binaries start while the last ones of
// the pair before it arrive. A pair whose list cannot be made ends the phase
// when its turn comes.
util::Status runBinaryBatches(const GetRun& run, const std::string& destination,
                              const std::vector<std::string>& distros, const BinaryKeys& keyMap) {
  std::vector<PairBatch> pairs;
  util::Status listed;
  for (const auto& r : run.s.rVersions) {
    for (const auto& d : distros) {
      const std::string identifier = BinaryIdentifier(r, d);
      auto pair = binaryBatch(run, destination, identifier, r, d, BinaryExtension(d),
                              keyMap.at(identifier));
      if (!pair) {
        listed = std::unexpected(pair.error());
        break;
      }
      pair->reserved = ReserveBatch(run.dl, pair->downloads, pair->batch);
      pairs.push_back(std::move(*pair));
    }
    if (!listed) break;
  }
  for (auto& pair : pairs) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    if (auto st = RunBatch(run.cmd, run.dl, pair.reserved, *pair.downloads, pair.batch); !st)
      return st;
  }
  if (!listed) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    return listed;
  }
  return {};
}

}  // namespace

util::Status DownloadBinaryPhase(const GetRun& run, const std::string& destination) {
  const Settings& s = run.s;
  const std::vector<std::string> distros = GetDistros(s.linuxDistros, s.winBinaries);
  if (auto st = EnsureBindexDirectory(destination); !st) return st;
  auto keyMap = readBinaryIndexes(run, destination, distros);
  if (!keyMap) return std::unexpected(keyMap.error());
  if (s.dryrun) return planBinaries(run, distros, *keyMap);
  return runBinaryBatches(run, destination, distros, *keyMap);
}

}  // namespace cmd
