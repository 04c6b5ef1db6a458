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

util::Status CheckBiocVersionName(std::string_view version) {
  return CheckPlainFileName("Bioconductor version", version);
}

util::Status CheckBiocType(std::string_view version, std::string_view type) {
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

util::Status CheckBiocPath(std::string_view biocPath) {
  if (biocPath.empty()) return util::Fail("refusing an empty Bioconductor path");
  if (auto why = pathProblem(biocPath))
    return util::Failf("refusing Bioconductor path \"{}\": {}", biocPath, *why);
  return {};
}

util::Status EnsureBiocDirectories(const std::string& baseDir, const std::string& biocPath,
                                   bool dryrun) {
  if (dryrun) return {};
  const std::string dir = util::JoinPath({baseDir, biocPath});
  for (std::string_view sub : {"", "packages", "checkpoints", "readme"}) {
    if (auto st = util::MakeDirs(util::JoinPath({dir, sub}), kDirPerm); !st) return st;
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

namespace {

// The staging directories of one type, beside the plan's paths in the
// destination.
struct StagingDirs {
  std::string versionDir;      // the destination's directory of the major version
  std::string tempDir;         // the staging directory of the major version
  std::string stagedDir;       // the type's staging directory
  std::string checkpointsDir;  // where its checkpoint files are staged
};

// Fills in where the type's files go; the staging directories.
StagingDirs planPaths(BiocTypePlan& plan, const std::string& cacheDir,
                      const std::string& destinationDir, const std::string& majorVersion) {
  StagingDirs dirs;
  dirs.versionDir = util::JoinPath({destinationDir, "bioc", plan.schemaVersion, majorVersion});
  plan.typeDir = util::JoinPath({dirs.versionDir, plan.biocPath});
  plan.packagesDir = util::JoinPath({plan.typeDir, "packages"});
  plan.checkpointsDir = util::JoinPath({plan.typeDir, "checkpoints"});
  plan.readmeDir = util::JoinPath({plan.typeDir, "readme"});
  dirs.tempDir = util::JoinPath({cacheDir, majorVersion});
  dirs.stagedDir = util::JoinPath({dirs.tempDir, plan.biocPath});
  plan.cpIndexTempPath = util::JoinPath({dirs.stagedDir, "checkpoints.json"});
  dirs.checkpointsDir = util::JoinPath({dirs.stagedDir, "checkpoints"});
  plan.versionFile = util::JoinPath({cacheDir, "version.txt"});
  plan.versionFileCopy =
      util::JoinPath({destinationDir, "bioc", plan.schemaVersion, "version.txt"});
  return dirs;
}

// The checkpoints to fetch: those from the starting snapshot on, or all.
// None, after a message that says so, when there are none.
std::vector<metadata::CheckpointIndexEntry> keptCheckpoints(CommandContext& cmd,
                                                            const metadata::CheckpointIndex& index,
                                                            const metadata::Time& snapshotDate,
                                                            const std::string& biocPath) {
  const Settings& s = cmd.Settings();
  auto first = index.Checkpoints.begin();
  if (!s.snapshot.empty()) {
    while (first != index.Checkpoints.end() && first->To.Before(snapshotDate)) ++first;
    if (first == index.Checkpoints.end()) {
      cmd.Println(
          fmt::format("No {} checkpoints found for snapshot date {}", biocPath, s.snapshot));
    }
  } else if (index.Checkpoints.empty()) {
    cmd.Println(fmt::format("No snapshots found for {}", biocPath));
  }
  return {first, index.Checkpoints.end()};
}

// The files of the checkpoints `entries`, staged in `stagedDir`, added to
// the plan's; every one is asked for: one held in a kept --cache-dir with a
// conditional GET, so that a file republished in place (at any size)
// replaces it. Those not held yet are the new snapshots.
struct CheckpointFiles {
  getter::DownloadSlice urls;
  bool anyNew = false;
};

CheckpointFiles checkpointFiles(CommandContext& cmd, BiocTypePlan& plan,
                                const std::vector<metadata::CheckpointIndexEntry>& entries,
                                const std::string& schemaURL, const std::string& stagedDir) {
  CheckpointFiles files;
  for (const auto& entry : entries) {
    std::string cpFilename = fmt::format("{}.json", entry.Id);
    std::string cpURL = fmt::format("{}/{}/checkpoints/{}", schemaURL, plan.biocPath, cpFilename);
    std::string staged = util::JoinPath({stagedDir, cpFilename});
    plan.cpFiles[cpFilename] = staged;
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      files.anyNew = true;
    } else if (cmd.Settings().verboseMode) {
      cmd.Println(fmt::format("Skipping {}, file {} exists", cpURL, staged));
    }
    files.urls.push_back({.URL = std::move(cpURL), .SkipCache = true});
  }
  return files;
}

// Package and README files named by the kept checkpoints; a file named by
// several checkpoints is fetched once.
struct TypeFiles {
  std::map<std::string, bool> packages;  // URL -> whether a HEAD request will do
  std::map<std::string, bool> readmes;
  // The digest each archive must have (with --verify); empty when its
  // records disagree or carry no SHA-256 checksum.
  std::map<std::string, std::string> digests;
};

// Adds the files of `pkg` below `typeURL`, whose names must be plain file
// names.
util::Status addFilesOf(TypeFiles& files, const Settings& s, const metadata::Package& pkg,
                        const std::string& typeURL) {
  const std::string_view name = pkg.Name;
  const std::string& ver = pkg.Version.Raw;
  if (auto st = CheckPlainFileName("package name", name); !st) return st;
  if (auto st = CheckPlainFileName(fmt::format("version of package {}", name), ver); !st) return st;
  const bool head = IsHeadRequest(name, s.testMode, s.testModeDownloadPrefixes);
  const std::string packageURL = fmt::format("{}/packages/{}_{}.tar.gz", typeURL, name, ver);
  const bool known = files.packages.contains(packageURL);
  files.packages[packageURL] = head;
  if (s.verifyChecksums) {
    std::string digest = util::ParseSha256(pkg.Checksum.str()) ? pkg.Checksum.str() : "";
    auto [it, added] = files.digests.emplace(packageURL, digest);
    if (!added && it->second != digest) it->second.clear();
    if (added && known) it->second.clear();
  }
  const std::string_view readme = pkg.Readme;
  if (readme.empty()) return {};
  if (auto st = CheckPlainFileName(fmt::format("README type of package {}", name), readme); !st)
    return st;
  files.readmes[fmt::format("{}/readme/{}_{}.{}", typeURL, name, ver, readme)] = head;
  return {};
}

// Fetches the type's checkpoint index into its staging directory and reads
// it.
util::Result<metadata::CheckpointIndex> fetchIndex(CommandContext& cmd, getter::Downloader& dl,
                                                   const BiocTypePlan& plan,
                                                   const std::string& stagedDir,
                                                   const std::string& schemaURL) {
  const Settings& s = cmd.Settings();
  const std::string cpIndexURL = fmt::format("{}/{}/checkpoints.json", schemaURL, plan.biocPath);
  // Fetched on every run, also into a kept --cache-dir: an index changes
  // in place, and its size proves nothing.
  if (auto st = dl.Download({{cpIndexURL, false, true}}, stagedDir, s.workerCount, s.retries,
                            plan.verbose);
      !st)
    return std::unexpected(st.error());
  return ReadCheckpointOrFetchAgain(
      [&] { return metadata::ReadCheckpointIndexFile(plan.cpIndexTempPath); }, dl, cpIndexURL,
      plan.cpIndexTempPath, s.retries);
}

// Fetches the checkpoint files of `entries` into `stagedDir`; their ids
// name files in the cache directory and the destination.
util::Status fetchCheckpoints(CommandContext& cmd, const std::shared_ptr<getter::Downloader>& dl,
                              BiocTypePlan& plan,
                              const std::vector<metadata::CheckpointIndexEntry>& entries,
                              const std::string& schemaURL, const std::string& stagedDir) {
  const Settings& s = cmd.Settings();
  for (const auto& entry : entries) {
    if (auto st = CheckPlainFileName("checkpoint id", entry.Id); !st) return st;
  }
  const CheckpointFiles files = checkpointFiles(cmd, plan, entries, schemaURL, stagedDir);
  const std::string starting = entries.front().To.Date();
  const std::string ending = entries.back().To.Date();
  if (!files.anyNew) {
    CommandOutput(cmd,
                  fmt::format("No new snapshots to download for {} starting on {} and ending on {}",
                              plan.biocPath, starting, ending));
    // Asked for as the index is, without a display of their own.
    return dl->Download(files.urls, stagedDir, s.workerCount, s.retries, plan.verbose);
  }
  CommandOutput(cmd, fmt::format("Downloading snapshots for {} starting on {} and ending on {}",
                                 plan.biocPath, starting, ending));
  auto batch = NewTrackedBatch(s, "checkpoints", stagedDir, "", "Snapshot downloads complete");
  batch.verbose = plan.verbose;
  return getter::TrackedDownload(cmd, dl, ProgressBar, files.urls, batch);
}

// The files the plan's checkpoint files name.
util::Result<TypeFiles> filesOf(const Settings& s, getter::Downloader& dl, const BiocTypePlan& plan,
                                const std::string& schemaURL) {
  TypeFiles files;
  const std::string typeURL = fmt::format("{}/{}", schemaURL, plan.biocPath);
  for (const auto& [cpFilename, staged] : plan.cpFiles) {
    auto checkpoint = ReadCheckpointOrFetchAgain(
        [&] { return metadata::ReadCheckpointFile(staged); }, dl,
        fmt::format("{}/checkpoints/{}", typeURL, cpFilename), staged, s.retries);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    for (const auto& action : checkpoint->Actions) {
      if (auto st = addFilesOf(files, s, action.Package, typeURL); !st)
        return std::unexpected(st.error());
    }
  }
  return files;
}

getter::DownloadSlice downloadsOf(const std::map<std::string, bool>& files) {
  getter::DownloadSlice out;
  out.reserve(files.size());
  for (const auto& [url, head] : files) out.push_back({.URL = url, .Head = head});
  getter::SortDownloads(out);
  return out;
}

}  // namespace

util::Result<BiocTypePlan> DefaultBiocVersionDownloader::PlanType(
    const std::string& biocPath, const std::string& destinationDir,
    const std::string& schemaVersion, const std::string& majorVersion, const std::string& schemaURL,
    const metadata::Time& snapshotDate, bool verbose) {
  const Settings& s = cmd_.Settings();
  if (auto st = CheckBiocPath(biocPath); !st) return std::unexpected(st.error());

  BiocTypePlan plan;
  plan.biocPath = biocPath;
  plan.verbose = verbose;
  plan.schemaVersion = schemaVersion;
  const StagingDirs dirs = planPaths(plan, cacheDir_, destinationDir, majorVersion);
  if (auto st = EnsureBiocDirectories(dirs.versionDir, biocPath, s.dryrun); !st)
    return std::unexpected(st.error());
  if (auto st = EnsureBiocDirectories(dirs.tempDir, biocPath, false); !st)
    return std::unexpected(st.error());
  CommandOutput(cmd_, "Calculating downloads. This could take some time.");

  auto index = fetchIndex(cmd_, *dl_, plan, dirs.stagedDir, schemaURL);
  if (!index) return std::unexpected(index.error());
  const auto entries = keptCheckpoints(cmd_, *index, snapshotDate, biocPath);
  if (entries.empty()) {
    // Without a starting snapshot, the (empty) index still belongs in the
    // destination.
    if (s.snapshot.empty() && !s.dryrun) plan.what = BiocTypePlan::What::IndexOnly;
    return plan;
  }
  if (auto st = fetchCheckpoints(cmd_, dl_, plan, entries, schemaURL, dirs.checkpointsDir); !st)
    return std::unexpected(st.error());
  auto files = filesOf(s, *dl_, plan, schemaURL);
  if (!files) return std::unexpected(files.error());

  cmd_.Println(
      fmt::format("This command will download {} readme files and {} package files for {} as well "
                  "as an archive of supported "
                  "systems, R versions, and system requirements rules",
                  files->readmes.size(), files->packages.size(), biocPath));
  if (s.dryrun) return plan;

  auto packageDownloads = downloadsOf(files->packages);
  for (auto& item : packageDownloads) {
    if (auto it = files->digests.find(item.URL); it != files->digests.end())
      item.Sha256 = it->second;
  }
  plan.readmes = std::make_shared<const getter::DownloadSlice>(downloadsOf(files->readmes));
  plan.packages = std::make_shared<const getter::DownloadSlice>(std::move(packageDownloads));
  plan.what = BiocTypePlan::What::All;
  return plan;
}

namespace {

getter::TrackedBatch readmeBatchOf(const Settings& s, const BiocTypePlan& plan) {
  auto batch = NewTrackedBatch(s, "READMEs", plan.readmeDir, "Downloading readme files",
                               "Readme downloads complete");
  batch.verbose = plan.verbose;
  return batch;
}

getter::TrackedBatch packageBatchOf(const Settings& s, const BiocTypePlan& plan) {
  auto batch = NewTrackedBatch(s, "packages", plan.packagesDir, "Downloading package files",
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
