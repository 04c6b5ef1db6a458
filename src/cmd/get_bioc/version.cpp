// One repository type of one Bioconductor version: the checkpoint index and
// checkpoint files are staged in the cache directory (they are needed to
// work out the package lists, also in a dry run), README files and packages
// go straight into the destination, and at the end the staged index, the
// checkpoint files and version.txt are copied into the destination.

#include <sys/stat.h>

#include <map>
#include <optional>
#include <vector>

#include "cmd/get_bioc/get_bioc.h"
#include "cmd/run/checkpoint_again.h"
#include "cmd/run/engine.h"
#include "cmd/run/flags.h"
#include "cmd/run/messages.h"
#include "cmd/run/paths.h"
#include "cmd/run/plain_name.h"
#include "cmd/run/progress.h"
#include "cmd/run/settings.h"
#include "cranifest/metadata/checkpoint.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace cmd {

namespace {

// The permission of the files placed from the staging directory, less the
// umask.
constexpr mode_t kPlacedFileMode = 0666;

// What is wrong with a slash-separated path below the destination, if
// anything: it must stay below the directory it is joined to.
std::optional<std::string> pathProblem(std::string_view path) {
  if (path.front() == '/') return "it is an absolute path";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
    if (c == '\\') return "it holds the character '\\'";
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return "it holds a \"..\" element";
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace

util::Status checkBiocVersionName(std::string_view version) {
  return CheckPlainFileName("Bioconductor version", version);
}

util::Status checkBiocType(std::string_view version, std::string_view type) {
  if (type.empty()) {
    return util::Failf(
        "refusing empty repository type of Bioconductor version {} from the sync service", version);
  }
  if (auto why = pathProblem(type)) {
    return util::Failf(
        "refusing repository type \"{}\" of Bioconductor version {} from the sync service: {}",
        type, version, *why);
  }
  return {};
}

util::Status checkBiocPath(std::string_view biocPath) {
  if (biocPath.empty()) return util::Fail("refusing an empty Bioconductor path");
  if (auto why = pathProblem(biocPath))
    return util::Failf("refusing Bioconductor path \"{}\": {}", biocPath, *why);
  return {};
}

util::Status ensureBiocDirectories(const std::string& baseDir, const std::string& biocPath,
                                   bool dryrun) {
  if (dryrun) return {};
  const std::string dir = util::JoinPath({baseDir, biocPath});
  for (std::string_view sub : {"", "packages", "checkpoints", "readme"}) {
    if (auto st = util::MakeDirs(util::JoinPath({dir, sub}), dirPerm); !st) return st;
  }
  return {};
}

DefaultBiocVersionDownloader::DefaultBiocVersionDownloader(CommandContext& cmd,
                                                           std::shared_ptr<getter::Downloader> dl,
                                                           std::string cacheDir)
    : cmd_(cmd), dl_(std::move(dl)), cacheDir_(std::move(cacheDir)) {}

util::Status DefaultBiocVersionDownloader::DownloadType(
    const std::string& biocPath, const std::string& destinationDir,
    const std::string& schemaVersion, const std::string& majorVersion, const std::string& schemaURL,
    const metadata::Time& snapshotDate, bool verbose) {
  auto plan = PlanType(biocPath, destinationDir, schemaVersion, majorVersion, schemaURL,
                       snapshotDate, verbose);
  if (!plan) return util::Fail(plan.error());
  // The packages start while the last READMEs arrive.
  FetchNext(*plan, false);
  return FetchType(*plan);
}

util::Result<BiocTypePlan> DefaultBiocVersionDownloader::PlanType(
    const std::string& biocPath, const std::string& destinationDir,
    const std::string& schemaVersion, const std::string& majorVersion, const std::string& schemaURL,
    const metadata::Time& snapshotDate, bool verbose) {
  const Settings& s = cmd_.Settings();
  if (auto st = checkBiocPath(biocPath); !st) return std::unexpected(st.error());

  BiocTypePlan plan;
  plan.biocPath = biocPath;
  plan.verbose = verbose;
  const std::string versionDir =
      util::JoinPath({destinationDir, "bioc", schemaVersion, majorVersion});
  plan.typeDir = util::JoinPath({versionDir, biocPath});
  plan.packagesDir = util::JoinPath({plan.typeDir, "packages"});
  plan.checkpointsDir = util::JoinPath({plan.typeDir, "checkpoints"});
  plan.readmeDir = util::JoinPath({plan.typeDir, "readme"});
  plan.schemaVersion = schemaVersion;
  const std::string tempDir = util::JoinPath({cacheDir_, majorVersion});
  const std::string stagedDir = util::JoinPath({tempDir, biocPath});
  plan.cpIndexTempPath = util::JoinPath({stagedDir, "checkpoints.json"});
  const std::string tempCheckpointsDir = util::JoinPath({stagedDir, "checkpoints"});
  plan.versionFile = util::JoinPath({cacheDir_, "version.txt"});
  plan.versionFileCopy = util::JoinPath({destinationDir, "bioc", schemaVersion, "version.txt"});

  if (auto st = ensureBiocDirectories(versionDir, biocPath, s.dryrun); !st)
    return std::unexpected(st.error());
  if (auto st = ensureBiocDirectories(tempDir, biocPath, false); !st)
    return std::unexpected(st.error());
  commandOutput(cmd_, "Calculating downloads. This could take some time.");

  const std::string cpIndexURL = fmt::format("{}/{}/checkpoints.json", schemaURL, biocPath);
  // Fetched on every run, also into a kept --cache-dir: an index changes
  // in place, and its size proves nothing.
  if (auto st =
          dl_->Download({{cpIndexURL, false, true}}, stagedDir, s.workerCount, s.retries, verbose);
      !st)
    return std::unexpected(st.error());
  auto index = readCheckpointOrFetchAgain(
      [&] { return metadata::ReadCheckpointIndexFile(plan.cpIndexTempPath); }, *dl_, cpIndexURL,
      plan.cpIndexTempPath, s.retries);
  if (!index) return std::unexpected(index.error());

  auto first = index->Checkpoints.begin();
  if (!s.snapshot.empty()) {
    while (first != index->Checkpoints.end() && first->To.Before(snapshotDate)) ++first;
    if (first == index->Checkpoints.end()) {
      cmd_.Println(
          fmt::format("No {} checkpoints found for snapshot date {}", biocPath, s.snapshot));
      return plan;
    }
  } else if (index->Checkpoints.empty()) {
    // Nothing to fetch; the (empty) index still belongs in the destination.
    cmd_.Println(fmt::format("No snapshots found for {}", biocPath));
    if (!s.dryrun) plan.what = BiocTypePlan::What::IndexOnly;
    return plan;
  }
  const std::vector<metadata::CheckpointIndexEntry> entries(first, index->Checkpoints.end());

  // Checkpoint ids name files in the cache directory and the destination.
  for (const auto& entry : entries) {
    if (auto st = CheckPlainFileName("checkpoint id", entry.Id); !st)
      return std::unexpected(st.error());
  }
  // Every checkpoint file is asked for: one held in a kept --cache-dir with
  // a conditional GET, so that a file republished in place (at any size)
  // replaces it. Those not held yet are the new snapshots.
  getter::DownloadSlice cpURLs;
  bool anyNew = false;
  for (const auto& entry : entries) {
    std::string cpFilename = fmt::format("{}.json", entry.Id);
    std::string cpURL = fmt::format("{}/{}/checkpoints/{}", schemaURL, biocPath, cpFilename);
    std::string staged = util::JoinPath({tempCheckpointsDir, cpFilename});
    plan.cpFiles[cpFilename] = staged;
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      anyNew = true;
    } else if (s.verboseMode) {
      cmd_.Println(fmt::format("Skipping {}, file {} exists", cpURL, staged));
    }
    cpURLs.push_back({.URL = std::move(cpURL), .SkipCache = true});
  }

  const std::string starting = entries.front().To.Date();
  const std::string ending = entries.back().To.Date();
  if (anyNew) {
    commandOutput(cmd_, fmt::format("Downloading snapshots for {} starting on {} and ending on {}",
                                    biocPath, starting, ending));
    auto batch =
        trackedBatch(s, "checkpoints", tempCheckpointsDir, "", "Snapshot downloads complete");
    batch.verbose = verbose;
    if (auto st = getter::TrackedDownload(cmd_, dl_, progressBar, cpURLs, batch); !st)
      return std::unexpected(st.error());
  } else {
    commandOutput(cmd_,
                  fmt::format("No new snapshots to download for {} starting on {} and ending on {}",
                              biocPath, starting, ending));
    // Asked for as the index is, without a display of their own.
    if (auto st = dl_->Download(cpURLs, tempCheckpointsDir, s.workerCount, s.retries, verbose); !st)
      return std::unexpected(st.error());
  }

  // Package and README files named by the kept checkpoints; a file named by
  // several checkpoints is fetched once.
  std::map<std::string, bool> packages;
  std::map<std::string, bool> readmes;
  // The digest each archive must have (with --verify); empty when its
  // records disagree or carry no SHA-256 checksum.
  std::map<std::string, std::string> digests;
  for (const auto& [cpFilename, staged] : plan.cpFiles) {
    auto checkpoint = readCheckpointOrFetchAgain(
        [&] { return metadata::ReadCheckpointFile(staged); }, *dl_,
        fmt::format("{}/{}/checkpoints/{}", schemaURL, biocPath, cpFilename), staged, s.retries);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    for (const auto& action : checkpoint->Actions) {
      const metadata::Package& pkg = action.Package;
      const std::string_view name = pkg.Name;
      const std::string& ver = pkg.Version.Raw;
      if (auto st = CheckPlainFileName("package name", name); !st)
        return std::unexpected(st.error());
      if (auto st = CheckPlainFileName(fmt::format("version of package {}", name), ver); !st)
        return std::unexpected(st.error());
      const bool head = isHeadRequest(name, s.testMode, s.testModeDownloadPrefixes);
      const std::string packageURL =
          fmt::format("{}/{}/packages/{}_{}.tar.gz", schemaURL, biocPath, name, ver);
      const bool known = packages.contains(packageURL);
      packages[packageURL] = head;
      if (s.verifyChecksums) {
        std::string digest = util::ParseSha256(pkg.Checksum.str()) ? pkg.Checksum.str() : "";
        auto [it, added] = digests.emplace(packageURL, digest);
        if (!added && it->second != digest) it->second.clear();
        if (added && known) it->second.clear();
      }
      const std::string_view readme = pkg.Readme;
      if (readme.empty()) continue;
      if (auto st = CheckPlainFileName(fmt::format("README type of package {}", name), readme); !st)
        return std::unexpected(st.error());
      readmes[fmt::format("{}/{}/readme/{}_{}.{}", schemaURL, biocPath, name, ver, readme)] = head;
    }
  }

  cmd_.Println(
      fmt::format("This command will download {} readme files and {} package files for {} as well "
                  "as an archive of supported "
                  "systems, R versions, and system requirements rules",
                  readmes.size(), packages.size(), biocPath));
  if (s.dryrun) return plan;

  auto toDownloads = [](const std::map<std::string, bool>& files) {
    getter::DownloadSlice out;
    out.reserve(files.size());
    for (const auto& [url, head] : files) out.push_back({.URL = url, .Head = head});
    getter::SortDownloads(out);
    return out;
  };
  auto packageDownloads = toDownloads(packages);
  for (auto& item : packageDownloads) {
    if (auto it = digests.find(item.URL); it != digests.end()) item.Sha256 = it->second;
  }
  plan.readmes = std::make_shared<const getter::DownloadSlice>(toDownloads(readmes));
  plan.packages = std::make_shared<const getter::DownloadSlice>(std::move(packageDownloads));
  plan.what = BiocTypePlan::What::All;
  return plan;
}

namespace {

getter::TrackedBatch readmeBatchOf(const Settings& s, const BiocTypePlan& plan) {
  auto batch = trackedBatch(s, "READMEs", plan.readmeDir, "Downloading readme files",
                            "Readme downloads complete");
  batch.verbose = plan.verbose;
  return batch;
}

getter::TrackedBatch packageBatchOf(const Settings& s, const BiocTypePlan& plan) {
  auto batch = trackedBatch(s, "packages", plan.packagesDir, "Downloading package files",
                            "Package downloads complete");
  batch.verbose = plan.verbose;
  return batch;
}

}  // namespace

void DefaultBiocVersionDownloader::FetchNext(BiocTypePlan& plan, bool readmesToo) {
  if (plan.what != BiocTypePlan::What::All) return;
  const Settings& s = cmd_.Settings();
  if (readmesToo) plan.readmesReserved = ReserveBatch(dl_, plan.readmes, readmeBatchOf(s, plan));
  plan.packagesReserved = ReserveBatch(dl_, plan.packages, packageBatchOf(s, plan));
}

util::Status DefaultBiocVersionDownloader::FetchType(BiocTypePlan& plan) {
  if (plan.what == BiocTypePlan::What::Nothing) return {};
  if (plan.what == BiocTypePlan::What::All) {
    const Settings& s = cmd_.Settings();
    cmd_.Println(
        fmt::format("Performing full download of schema version {} for {}. Depending on network "
                    "speeds, this could take a while.",
                    plan.schemaVersion, plan.biocPath));
    if (auto st = RunBatch(cmd_, dl_, plan.readmesReserved, *plan.readmes, readmeBatchOf(s, plan));
        !st)
      return st;
    if (auto st =
            RunBatch(cmd_, dl_, plan.packagesReserved, *plan.packages, packageBatchOf(s, plan));
        !st)
      return st;
  }
  // The staged index, the checkpoint files (none for an empty index) and
  // the schema's version.txt go into the destination.
  // Each copy is written under a temporary name and renamed into place.
  if (auto st = util::CopyFile(plan.cpIndexTempPath,
                               util::JoinPath({plan.typeDir, "checkpoints.json"}), kPlacedFileMode);
      !st)
    return st;
  for (const auto& [cpFilename, staged] : plan.cpFiles) {
    if (auto st = util::CopyFile(staged, util::JoinPath({plan.checkpointsDir, cpFilename}),
                                 kPlacedFileMode);
        !st)
      return st;
  }
  return util::CopyFile(plan.versionFile, plan.versionFileCopy, kPlacedFileMode);
}

}  // namespace cmd
